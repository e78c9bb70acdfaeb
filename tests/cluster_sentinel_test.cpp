// A fleet whose registry is a Redis primary with a replica watched by
// redis-sentinel: after a failover every node follows the new primary, the
// holder's devices are in it, and commands across nodes are taken again
// within 2 s of the sentinels naming it. Also: Redis over TLS (rediss://).
#include <stdio.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "cluster/SentinelWatch.h"
#include "httpserver/ApiRoutes.h"
#include "httpserver/HttpServer.h"
#include "tests/ClusterFixture.h"

namespace velmo::test {
namespace {

using Clock = std::chrono::steady_clock;

// What `redis-cli -p PORT ARGS...` printed (one line per reply element);
// `tls` adds the client options for a TLS server.
std::string Cli(std::uint16_t port, const std::string& args, const std::string& tls = "") {
  const std::string command = "redis-cli -h 127.0.0.1 -p " + std::to_string(port) + " " + tls + " " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  std::string out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The node `sn`'s entry names on the Redis at `port` ("" for none, or for a
// value that is not an entry).
std::string EntryNode(std::uint16_t port, const std::string& sn, const std::string& tls = "") {
  std::string value = Cli(port, "GET velmo:sn:" + sn, tls);
  if (!value.empty() && value.back() == '\n') value.pop_back();
  const auto entry = CClusterRegistry::ParseEntry(value);
  return entry ? entry->node : "";
}

// A device on its own thread: it heartbeats every 50 ms and keeps every
// text it is handed, in order.
class HeartbeatingDevice {
 public:
  HeartbeatingDevice(std::unique_ptr<FakeDevice> device, std::string sn)
      : device_(std::move(device)), sn_(std::move(sn)), thread_([this] { Run(); }) {}
  ~HeartbeatingDevice() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }

 private:
  void Run() {
    while (!stop_) {
      device_->Send(Frame("-36" + sn_));
      const std::string frame = device_->ReadFrame(50ms);
      if (frame.rfind("-37", 0) != 0 || frame.find("Set time") != std::string::npos) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      texts_.push_back(frame.substr(3));
    }
  }

  std::unique_ptr<FakeDevice> device_;  // the device thread's
  const std::string sn_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;  // guarded by mutex_
  std::thread thread_;
};

// A sentinel of the test's own: it answers SENTINEL get-master-addr-by-name
// and SENTINEL MASTER with the address and epoch set last, and counts them.
class FakeSentinel {
 public:
  FakeSentinel() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}), thread_([this] { Run(); }) {}
  ~FakeSentinel() {
    stop_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  void Name(std::uint16_t port, std::uint64_t epoch) {
    std::lock_guard<std::mutex> lock(mutex_);
    port_ = port;
    epoch_ = epoch;
  }
  int Asked() const { return asked_; }

 private:
  // One command (an array of bulk strings) from `in`, or none while incomplete.
  static std::optional<std::vector<std::string>> Parse(std::string& in) {
    std::size_t at = 0;
    auto line = [&](char type) -> std::optional<long> {
      const auto end = in.find("\r\n", at);
      if (end == std::string::npos || in[at] != type) return std::nullopt;
      const long n = std::atol(in.c_str() + at + 1);
      at = end + 2;
      return n;
    };
    const auto count = line('*');
    if (!count) return std::nullopt;
    std::vector<std::string> args;
    for (long k = 0; k < *count; ++k) {
      const auto n = line('$');
      if (!n || in.size() < at + *n + 2) return std::nullopt;
      args.push_back(in.substr(at, *n));
      at += *n + 2;
    }
    in.erase(0, at);
    return args;
  }
  void Run() {
    while (!stop_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket = acceptor_.accept(ec);
      if (ec || stop_) continue;
      timeval tv{0, 200000};
      setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string in;
      char buffer[4096];
      while (!stop_) {
        const std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) continue;
        if (ec) break;
        in.append(buffer, n);
        while (auto args = Parse(in)) {
          std::lock_guard<std::mutex> lock(mutex_);
          const std::string port = std::to_string(port_), epoch = std::to_string(epoch_);
          std::string out;
          if (args->size() == 3 && (*args)[1] == "get-master-addr-by-name") {
            ++asked_;
            out = "*2\r\n$9\r\n127.0.0.1\r\n$" + std::to_string(port.size()) + "\r\n" + port + "\r\n";
          } else if (args->size() == 3 && (*args)[1] == "MASTER") {
            out = "*4\r\n$4\r\nname\r\n$1\r\nm\r\n$12\r\nconfig-epoch\r\n$" + std::to_string(epoch.size()) +
                  "\r\n" + epoch + "\r\n";
          } else {
            out = "-ERR unknown\r\n";
          }
          boost::asio::write(socket, boost::asio::buffer(out), ec);
        }
      }
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::atomic<int> asked_{0};
  std::mutex mutex_;
  std::uint16_t port_ = 1000;  // guarded by mutex_
  std::uint64_t epoch_ = 0;    // guarded by mutex_
  std::thread thread_;
};

// The primary kept is the one named with the highest epoch: a sentinel that
// has not heard of a failover yet is left aside, until it is the only one
// answering for kStaleRounds rounds (the sentinels were set up again). A
// sentinel that takes connections and never answers holds up none of this.
TEST(SentinelWatch, KeepsThePrimaryNamedWithTheHighestEpoch) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor hung(io, {boost::asio::ip::make_address("127.0.0.1"), 0});  // never accepts
  auto stale = std::make_unique<FakeSentinel>();
  auto fresh = std::make_unique<FakeSentinel>();
  stale->Name(1001, 1);
  fresh->Name(1001, 1);
  ClusterConfig config;
  config.sentinels = {{"127.0.0.1", hung.local_endpoint().port()},
                      {"127.0.0.1", stale->Port()},
                      {"127.0.0.1", fresh->Port()}};
  config.sentinelMaster = "m";
  config.timing.sentinelInterval = 20ms;
  config.timing.callTimeout = 100ms;  // what the hung sentinel costs each round
  std::atomic<std::uint64_t> commands{0}, roundTrips{0};
  std::atomic<int> changes{0};
  CSentinelWatch watch(config, [&] { ++changes; }, commands, roundTrips);
  CSentinelWatch::Primary primary;
  std::string why;
  EXPECT_FALSE(watch.Current(&primary, &why));
  EXPECT_EQ(why, "no sentinel asked yet");
  watch.Start();
  auto named = [&](std::uint16_t port) {
    return WaitUntil([&] { return watch.Current(&primary, &why) && primary.address.port == port; }, 6000ms);
  };
  ASSERT_TRUE(named(1001));
  EXPECT_EQ(primary.Text(), "127.0.0.1:1001");
  EXPECT_EQ(changes, 1);

  fresh->Name(1002, 2);  // the failover, as its leader says it; the other still names the old primary
  ASSERT_TRUE(named(1002));
  EXPECT_EQ(changes, 2);
  const int asked = stale->Asked();
  EXPECT_TRUE(WaitUntil([&] { return stale->Asked() > asked + 3; }, 6000ms));
  ASSERT_TRUE(watch.Current(&primary, &why));
  EXPECT_EQ(primary.address.port, 1002) << "went back to a stale sentinel's answer";
  EXPECT_EQ(primary.epoch, 2u);

  // An answer with the same epoch and another address does not move it either.
  stale->Name(1003, 2);
  EXPECT_TRUE(WaitUntil([&] { return stale->Asked() > asked + 10; }, 6000ms));
  ASSERT_TRUE(watch.Current(&primary, &why));
  EXPECT_EQ(primary.address.port, 1002);

  // The only sentinel left names an older epoch round after round: taken.
  fresh.reset();
  stale->Name(1004, 0);
  EXPECT_TRUE(named(1004));
  EXPECT_EQ(changes, 3);
  EXPECT_TRUE(watch.WaitRound(6000ms));
  watch.Stop();
  EXPECT_GT(commands.load(), roundTrips.load());
}

class ClusterSentinelTest : public ClusterTest {
 protected:
  void SetUp() override {
    if (std::system("command -v redis-sentinel >/dev/null 2>&1 && command -v redis-cli >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "redis-sentinel or redis-cli is not installed";
    }
    ClusterTest::SetUp();
  }
  void TearDown() override {
    sentinels_.clear();
    replica_.reset();
    ClusterTest::TearDown();
  }

  // A primary (the fixture's Redis, restarted to sync its replicas at once)
  // and a replica of it, in sync.
  void StartPrimaryAndReplica() {
    StopRedis();
    StartRedis(kReplication);
    replicaPort_ = FreePort();
    std::filesystem::create_directories(dir_ + "/replica");
    std::vector<std::string> argv{RedisServer(), "--port", std::to_string(replicaPort_), "--bind", "127.0.0.1",
                                  "--save", "", "--dir", dir_ + "/replica", "--replicaof", "127.0.0.1",
                                  std::to_string(redisPort_)};
    argv.insert(argv.end(), kReplication.begin(), kReplication.end());
    replica_ = std::make_unique<ChildProcess>(argv, dir_ + "/replica.log");
    ASSERT_TRUE(WaitUntil([&] {
      return Cli(replicaPort_, "INFO replication").find("master_link_status:up") != std::string::npos;
    }, 10000ms)) << replica_->Output();
  }

  // A sentinel watching the primary as `kMaster` (quorum 1, short time-outs),
  // once it knows the replica and could promote it.
  std::uint16_t StartSentinel() {
    const std::uint16_t port = FreePort();
    const std::string name = "sentinel" + std::to_string(sentinels_.size());
    const std::string config = dir_ + "/" + name + ".conf";
    std::ofstream(config) << "port " << port << "\nbind 127.0.0.1\ndir " << dir_ << "\n"
                          << "sentinel monitor " << kMaster << " 127.0.0.1 " << redisPort_ << " 1\n"
                          << "sentinel down-after-milliseconds " << kMaster << " 1000\n"
                          << "sentinel failover-timeout " << kMaster << " 3000\n";
    sentinels_.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/redis-sentinel", config},
                                                        dir_ + "/" + name + ".log"));
    EXPECT_TRUE(WaitUntil([&] {
      const std::string replicas = Cli(port, std::string("SENTINEL REPLICAS ") + kMaster);
      return replicas.find(std::to_string(replicaPort_)) != std::string::npos &&
             replicas.find("master-link-status\nok") != std::string::npos;
    }, 15000ms)) << sentinels_.back()->Output();
    return port;
  }

  // The port the sentinel at `sentinel` names for the primary (0 for none).
  std::uint16_t NamedPrimary(std::uint16_t sentinel) {
    const std::string out = Cli(sentinel, std::string("SENTINEL get-master-addr-by-name ") + kMaster);
    const auto line = out.find('\n');
    if (line == std::string::npos) return 0;
    return static_cast<std::uint16_t>(std::atoi(out.c_str() + line + 1));
  }

  static constexpr const char* kMaster = "velmo-registry";
  const std::vector<std::string> kReplication{"--appendonly", "no", "--repl-diskless-sync-delay", "0"};
  std::uint16_t replicaPort_ = 0;
  std::unique_ptr<ChildProcess> replica_;
  std::vector<std::unique_ptr<ChildProcess>> sentinels_;
};

// SENTINEL FAILOVER while commands keep crossing nodes. The nodes ask first
// a sentinel that only hears of the failover later (the other one does it),
// and the device moves from C to A after the replica was promoted and before
// the sentinels name it: both writes reach only the old primary, which goes
// on answering as a primary for seconds. From 2 s after the sentinel names
// the new primary on, every command through B is taken; the device gets
// every text answered "taken", once, byte for byte, and none answered
// "offline".
TEST_F(ClusterSentinelTest, CommandsAcrossNodesAreTakenAgainWithinTwoSecondsOfAFailover) {
  ASSERT_NO_FATAL_FAILURE(StartPrimaryAndReplica());
  const std::uint16_t leader = StartSentinel();
  const std::uint16_t other = StartSentinel();
  // Each knows of the other, so the other hears of the failover.
  ASSERT_TRUE(WaitUntil([&] {
    return Cli(leader, std::string("SENTINEL MASTER ") + kMaster).find("num-other-sentinels\n1\n") != std::string::npos;
  }, 10000ms));
  const std::string url = "redis-sentinel://127.0.0.1:" + std::to_string(other) + ",127.0.0.1:" +
                          std::to_string(leader) + "/" + kMaster;
  Node& a = StartNode("A", {"--cluster", url});
  Node& b = StartNode("B", {"--cluster", url});
  Node& c = StartNode("C", {"--cluster", url});
  const std::string sn = "CL-SENTINEL-1";
  const std::string taken = HttpServer::FormatReply(CommandAnswer(1));
  const std::string offline = HttpServer::FormatReply(CommandAnswer(0));
  auto onC = Device(c, sn);
  ASSERT_TRUE(WaitUntil([&] { return EntryNode(replicaPort_, sn) == "C"; }, 3000ms));

  ASSERT_EQ(Cli(leader, std::string("SENTINEL FAILOVER ") + kMaster), "OK\n");
  ASSERT_TRUE(WaitUntil([&] { return Cli(replicaPort_, "ROLE").rfind("master\n", 0) == 0; }, 10000ms));
  onC->Close();
  ASSERT_TRUE(WaitUntil([&] { return RegistryHolder(sn).empty(); }, 3000ms));  // on the old primary
  HeartbeatingDevice device(Device(a, sn), sn);
  const bool inWindow = NamedPrimary(leader) == redisPort_;
  Clock::time_point switched{};
  ASSERT_TRUE(WaitUntil([&] {
    if (NamedPrimary(leader) != replicaPort_) return false;
    switched = Clock::now();
    return true;
  }, 10000ms)) << sentinels_[0]->Output();

  struct Sent {
    std::string text, answer;
    Clock::time_point at;
  };
  std::vector<Sent> sent;
  for (int i = 0; Clock::now() < switched + 4s; ++i) {
    Sent s{"after \xD6\xD0 " + std::to_string(i), "", Clock::now()};
    s.answer = ApiExchange(b.api, "/api/cmd", sn, s.text);
    sent.push_back(std::move(s));
    std::this_thread::sleep_for(20ms);
  }
  std::size_t late = 0;
  for (const Sent& s : sent) {
    if (s.at < switched + 2s) continue;
    ++late;
    EXPECT_EQ(s.answer, taken) << s.text << " sent "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(s.at - switched).count()
                               << " ms after the switch (the move " << (inWindow ? "in" : "after")
                               << " the window)\n"
                               << a.Log() << b.Log();
  }
  EXPECT_GT(late, 5u);
  // The new primary names A for the device, and every node has moved to it.
  EXPECT_EQ(EntryNode(replicaPort_, sn), "A");
  for (Node* n : {&a, &b, &c}) {
    EXPECT_EQ(n->process->Count("the sentinels name a new primary, 127.0.0.1:" + std::to_string(replicaPort_)), 1u)
        << n->Log();
  }

  // What the device got: every text answered "taken", once, and no other
  // but those still queued ("2").
  ASSERT_TRUE(WaitUntil([&] { return device.Texts().size() >= late; }, 3000ms));
  std::this_thread::sleep_for(200ms);
  std::map<std::string, int> got;
  for (const std::string& t : device.Texts()) ++got[t];
  for (const Sent& s : sent) {
    const int n = got[s.text + "\n"];
    if (s.answer == taken) {
      EXPECT_EQ(n, 1) << s.text;
    }
    if (s.answer == offline) {
      EXPECT_EQ(n, 0) << s.text;
    }
    EXPECT_LE(n, 1) << s.text;
  }
}

// A Redis that speaks TLS only: nodes given its CA use it; a node given
// another CA refuses its certificate and says so once.
class ClusterRedisTlsTest : public ClusterTest {};

TEST_F(ClusterRedisTlsTest, NodesSpeakTlsToRedisAndCheckItsCertificate) {
  // A CA of Redis's own and a certificate for 127.0.0.1, signed by it.
  const std::string tls = dir_ + "/redis-tls";
  std::filesystem::create_directories(tls);
  const std::string make =
      "cd " + tls + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=redis-ca && openssl req -newkey rsa:2048 -nodes -keyout redis.key -out redis.csr -subj /CN=redis && "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > ext && openssl x509 -req -in redis.csr -CA ca.pem -CAkey ca.key "
      "-CAcreateserial -out redis.pem -days 2 -extfile ext";
  ASSERT_EQ(std::system((make + " >/dev/null 2>&1").c_str()), 0);
  StopRedis();
  const std::string port = std::to_string(redisPort_);
  StartRedis({"--appendonly", "no", "--port", "0", "--tls-port", port, "--tls-cert-file", tls + "/redis.pem",
              "--tls-key-file", tls + "/redis.key", "--tls-ca-cert-file", tls + "/ca.pem", "--tls-auth-clients",
              "no"});
  const std::string cli = "--tls --cacert " + tls + "/ca.pem";
  ASSERT_EQ(Cli(redisPort_, "PING", cli), "PONG\n") << redis_->Output();

  const std::string url = "rediss://127.0.0.1:" + port;
  Node& a = StartNode("A", {"--cluster", url, "--cluster-redis-ca", tls + "/ca.pem"});
  Node& b = StartNode("B", {"--cluster", url, "--cluster-redis-ca", tls + "/ca.pem"});
  Node& c = StartNode("C", {"--cluster", url, "--cluster-redis-ca", Cert("ca.pem")}, false);
  const std::string sn = "CL-TLS-1";
  FakeDevice device;
  ASSERT_TRUE(device.Connect(b.devices));
  device.Send(Frame("-36" + sn));
  ASSERT_FALSE(device.ReadFrame().empty());
  ASSERT_TRUE(WaitUntil([&] { return EntryNode(redisPort_, sn, cli) == "B"; }, 3000ms));
  auto reply = std::async(std::launch::async, [&] { return ApiExchange(a.api, "/api/cmd", sn, "over TLS"); });
  std::string text;
  for (int i = 0; i < 20 && text.empty(); ++i) {
    device.Send(Frame("-36" + sn));
    const std::string frame = device.ReadFrame(300ms);
    if (frame.rfind("-37", 0) == 0 && frame.find("Set time") == std::string::npos) text = frame;
  }
  EXPECT_EQ(text, "-37over TLS\n");
  EXPECT_EQ(reply.get(), HttpServer::FormatReply(CommandAnswer(1)));
  // The hop from A to B took a TLS handshake, counted on both sides.
  auto handshakes = [&](const Node& n, const std::string& side) {
    const std::string metrics = Get(n, "/metrics").body;
    const std::string name = "\nvelmo_cluster_tls_handshakes_total{side=\"" + side + "\"} ";
    const auto at = metrics.find(name);
    return at == std::string::npos ? -1 : std::atoi(metrics.c_str() + at + name.size());
  };
  // B's health checks of A may add connections the other way; C never gets
  // a node list. Each connection is one handshake on either side (a check
  // may be mid-handshake as the figures are read, hence the wait).
  EXPECT_GE(handshakes(a, "client"), 1);
  EXPECT_GE(handshakes(b, "server"), 1);
  EXPECT_TRUE(WaitUntil([&] {
    return handshakes(a, "client") == handshakes(b, "server") && handshakes(b, "client") == handshakes(a, "server");
  }, 3000ms)) << "A client " << handshakes(a, "client") << ", B server " << handshakes(b, "server") << ", B client "
              << handshakes(b, "client") << ", A server " << handshakes(a, "server");

  EXPECT_TRUE(WaitUntil([&] {
    return c.process->Count("Cluster registry lost: TLS to Redis at 127.0.0.1:" + port + " failed: ") == 1;
  }, 5000ms)) << c.Log();
  EXPECT_EQ(Get(c, "/v1/cluster").Json()["registry"], "down");
  EXPECT_EQ(Get(a, "/v1/cluster").Json()["registry"], "up");
}

}  // namespace
}  // namespace velmo::test
