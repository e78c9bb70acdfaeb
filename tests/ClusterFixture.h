// The fleet's test fixture: a real redis-server (own port, own temporary
// directory, no persistence) and velmo nodes started as processes on
// loopback, each with its own ports, file directory and log; devices are
// FakeDevices or velmo-devsim processes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ssl.hpp>
#include <mutex>
#include <thread>

#include "cluster/ClusterRegistry.h"
#include "tests/AdminFixture.h"

extern char** environ;

namespace velmo::test {

// A program started with its output in a file; killed (SIGKILL) when it goes.
// `env`: NAME=VALUE entries that replace or add to this process's environment.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& output, const std::vector<std::string>& env = {})
      : output_(output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& v : env) replaced = replaced || v.substr(0, v.find('=')) == name;
      if (!replaced) entries.push_back(entry);
    }
    entries.insert(entries.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() { Stop(SIGKILL); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Running() const { return pid_ > 0; }
  // Sends `signal` (SIGSTOP, SIGCONT) and leaves it be.
  void Signal(int signal) {
    if (pid_ > 0) kill(pid_, signal);
  }
  // Sends `signal` and waits for the end (a stopped program is continued to
  // see it); returns the exit status (-1 when none ran).
  int Stop(int signal = SIGTERM) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    if (signal != SIGKILL) kill(pid_, SIGCONT);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  // What it wrote so far.
  std::string Output() const {
    std::ifstream in(output_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // How many times `text` occurs in its output.
  std::size_t Count(const std::string& text) const {
    const std::string out = Output();
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
    return n;
  }

 private:
  std::string output_;
  pid_t pid_ = -1;
};

// The bytes of one HTTP API exchange (the API keeps the connection open and
// ends each answer with the terminating chunk).
inline std::string ApiExchange(std::uint16_t port, const std::string& path, const std::string& sn,
                               const std::string& body, std::chrono::milliseconds timeout = 15000ms) {
  FakeDevice client;
  if (!client.Connect(port)) return "";
  client.Send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nSN: " + sn + "\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  return client.ReceiveUntil("0\r\n\r\n", timeout);
}

// Lets `device` (registered as `sn`) heartbeat until it is handed a text;
// returns that frame's payload ("" when none came within `timeout`).
inline std::string NextText(FakeDevice& device, const std::string& sn, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    device.Send(Frame("-36" + sn));
    std::string frame = device.ReadFrame(300ms);
    if (frame.rfind("-37", 0) == 0 && frame.find("Set time") == std::string::npos) return frame;
  }
  return "";
}

// A listener of the test's own that a fake node record in Redis points at:
// it takes connections, completes a TLS handshake with `cert` (a PEM pair
// name in `certs`; "" for none: plain TCP) and keeps every byte it reads
// after that (before it, with no TLS) for the test to look at.
class FakeNodeListener {
 public:
  FakeNodeListener(const std::string& certPem, const std::string& keyPem)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}), context_(boost::asio::ssl::context::tls_server) {
    tls_ = !certPem.empty();
    if (tls_) {
      context_.use_certificate_chain_file(certPem);
      context_.use_private_key_file(keyPem, boost::asio::ssl::context::pem);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeNodeListener() {
    stop_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);  // ends the accept
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::string Bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  int Handshakes() const { return handshakes_; }
  int Connections() const { return connections_; }

 private:
  void Run() {
    while (!stop_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket = acceptor_.accept(ec);
      if (ec || stop_) continue;
      ++connections_;
      timeval tv{2, 0};
      setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buffer[4096];
      if (!tls_) {
        for (;;) {
          const std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
          if (ec) break;
          std::lock_guard<std::mutex> lock(mutex_);
          bytes_.append(buffer, n);
        }
        continue;
      }
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream(socket, context_);
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec) continue;
      ++handshakes_;
      for (;;) {
        const std::size_t n = stream.read_some(boost::asio::buffer(buffer), ec);
        if (ec) break;
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_.append(buffer, n);
      }
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ssl::context context_;
  bool tls_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0}, connections_{0};
  mutable std::mutex mutex_;
  std::string bytes_;
  std::thread thread_;
};

class ClusterTest : public ::testing::Test {
 protected:
  struct Node {
    std::string id;
    std::uint16_t devices = 0, api = 0, admin = 0, cluster = 0;
    std::unique_ptr<ChildProcess> process;
    std::string Log() const { return process->Output(); }
  };

  // The fleet's certificates, made once for the suite by scripts/cluster-certs:
  // a CA, and certificates for the nodes A, B, C and for "wrong" (a node
  // id no registry names).
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/velmo-certs-XXXXXX";
    certs_ = mkdtemp(pattern);
    const std::string command = std::string(VELMO_SOURCE_DIR) + "/scripts/cluster-certs " + certs_ + " A B C wrong";
    certsMade_ = std::system(command.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    if (!certs_.empty()) std::filesystem::remove_all(certs_);
  }
  static std::string Cert(const std::string& name) { return certs_ + "/" + name; }

  void SetUp() override {
    if (std::system("command -v redis-server >/dev/null 2>&1") != 0) GTEST_SKIP() << "redis-server is not installed";
    ASSERT_TRUE(certsMade_) << "scripts/cluster-certs failed";
    char pattern[] = "/tmp/velmo-cluster-XXXXXX";
    dir_ = mkdtemp(pattern);
    redisPort_ = FreePort();
    StartRedis();
  }

  void TearDown() override {
    // A clean shutdown of every node still running, and nothing a sanitizer
    // build of velmo would report in its output.
    for (auto& [id, node] : nodes_) {
      if (!node->process->Running()) continue;
      node->process->Stop(SIGTERM);
      const std::string out = node->Log();
      EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << id << ": " << out;
      EXPECT_EQ(out.find("runtime error:"), std::string::npos) << id << ": " << out;
    }
    nodes_.clear();
    devsims_.clear();
    redis_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // `extra`: more redis-server options ("--appendonly yes" keeps the data
  // over a restart, "--requirepass" asks for a password).
  void StartRedis(std::vector<std::string> extra = {"--appendonly", "no"}) {
    std::vector<std::string> argv{RedisServer(), "--port", std::to_string(redisPort_), "--bind", "127.0.0.1",
                                  "--save", "", "--dir", dir_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    redis_ = std::make_unique<ChildProcess>(argv, dir_ + "/redis.log");
    ASSERT_TRUE(WaitUntil([&] { return FakeDevice().Connect(redisPort_); }, 5000ms)) << "redis-server did not start";
  }
  void StopRedis() { redis_.reset(); }  // SIGKILL: what it had not written is lost

  static std::string RedisServer() {
    for (const char* p : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"}) {
      if (access(p, X_OK) == 0) return p;
    }
    return "redis-server";
  }

  // Starts node `id` and waits until its three ports answer (and, when
  // `registryUp`, until it has reached Redis). `env`: NAME=VALUE entries
  // for its environment (TZ=...).
  Node& StartNode(const std::string& id, std::vector<std::string> extra = {}, bool registryUp = true,
                  const std::vector<std::string>& env = {}) {
    auto node = std::make_unique<Node>();
    node->id = id;
    node->devices = FreePort();
    node->api = FreePort();
    node->admin = FreePort();
    node->cluster = FreePort();
    const std::string files = dir_ + "/" + id;
    std::filesystem::create_directories(files);
    std::vector<std::string> argv{VELMO_BINARY, "--headless", "--bind", "127.0.0.1",
                                  "--device-port", std::to_string(node->devices), "--http-port",
                                  std::to_string(node->api), "--admin-port", std::to_string(node->admin),
                                  "--file-dir", files, "--cluster", "redis://127.0.0.1:" + std::to_string(redisPort_),
                                  "--node-id", id, "--cluster-port", std::to_string(node->cluster),
                                  "--cluster-tls-cert", Cert(id + ".pem"), "--cluster-tls-key", Cert(id + ".key"),
                                  "--cluster-ca", Cert("ca.pem"), "--io-threads", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    node->process = std::make_unique<ChildProcess>(argv, files + ".log", env);
    Node& n = *node;
    nodes_[id] = std::move(node);
    EXPECT_TRUE(WaitUntil([&] {
      return FakeDevice().Connect(n.devices) && FakeDevice().Connect(n.api) && FakeDevice().Connect(n.admin) &&
             FakeDevice().Connect(n.cluster);
    }, 10000ms)) << id << " did not start: " << n.Log();
    // Its own record is in the registry: the other nodes can reach it.
    if (registryUp) {
      // (A request that fails on a busy machine gives no JSON object: asked again.)
      EXPECT_TRUE(WaitUntil([&] {
        const json state = Get(n, "/v1/cluster").Json();
        return state.is_object() && state.value("registry", "") == "up";
      }, 5000ms));
    }
    return n;
  }

  // A FakeDevice registered as `sn` on `node` (its clock read).
  std::unique_ptr<FakeDevice> Device(const Node& node, const std::string& sn) {
    auto d = std::make_unique<FakeDevice>();
    EXPECT_TRUE(d->Connect(node.devices));
    d->Send(Frame("-36" + sn));
    EXPECT_FALSE(d->ReadFrame().empty()) << sn << " was not registered";
    // Seen by every node: its entry is in the registry.
    EXPECT_TRUE(WaitUntil([&] { return RegistryHolder(sn) == node.id; }, 3000ms));
    return d;
  }

  // The node the registry names for `sn` ("" for none, or for a value that
  // is not an entry), read from Redis.
  std::string RegistryHolder(const std::string& sn) {
    auto entry = CClusterRegistry::ParseEntry(RegistryValue(sn));
    return entry ? entry->node : "";
  }

  // The value of `sn`'s entry as Redis holds it ("" for none).
  std::string RegistryValue(const std::string& sn) {
    const std::string key = "velmo:sn:" + sn;
    FakeDevice redis;
    if (!redis.Connect(redisPort_)) return "";
    if (!redisAuth_.empty()) {  // AUTH [user] password, as RESP
      std::string cmd = "*" + std::to_string(redisAuth_.size() + 1) + "\r\n$4\r\nAUTH\r\n";
      for (const std::string& a : redisAuth_) cmd += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
      redis.Send(cmd);
      if (redis.ReceiveUntil("\r\n", 2000ms) != "+OK\r\n") return "";
    }
    redis.Send("*2\r\n$3\r\nGET\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n");
    std::string reply = redis.ReceiveUntil("\r\n", 2000ms);
    if (reply.rfind("$-1", 0) == 0 || reply.empty() || reply[0] != '$') return "";
    const std::size_t length = std::stoul(reply.substr(1));
    const std::size_t head = reply.find("\r\n") + 2;
    if (reply.size() < head + length + 2) reply += redis.Receive(head + length + 2 - reply.size(), 2000ms);
    return reply.substr(head, length);
  }

  Reply Get(const Node& n, const std::string& target, std::vector<std::string> headers = {}) {
    return Request(n.admin, http::verb::get, target, std::move(headers));
  }

  // `request` over TLS to `port`, with the certificate `cert` (a name made
  // by cluster-certs; "" for none), trusting the fleet's CA; what came back
  // until the server closed ("" when the handshake failed).
  static std::string TlsRequest(std::uint16_t port, const std::string& cert, const std::string& request) {
    namespace ssl = boost::asio::ssl;
    boost::asio::io_context io;
    ssl::context context(ssl::context::tls_client);
    context.load_verify_file(Cert("ca.pem"));
    context.set_verify_mode(ssl::verify_peer);
    if (!cert.empty()) {
      context.use_certificate_chain_file(Cert(cert + ".pem"));
      context.use_private_key_file(Cert(cert + ".key"), ssl::context::pem);
    }
    ssl::stream<boost::asio::ip::tcp::socket> stream(io, context);
    boost::system::error_code ec;
    stream.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return "";
    timeval tv{3, 0};
    setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    stream.handshake(ssl::stream_base::client, ec);
    if (ec) return "";
    boost::asio::write(stream, boost::asio::buffer(request), ec);
    std::string out;
    char buffer[4096];
    while (!ec) {
      const std::size_t n = stream.read_some(boost::asio::buffer(buffer), ec);
      out.append(buffer, ec ? 0 : n);
    }
    return out;
  }

  // Redis command `args` (RESP); its reply's first line.
  std::string RedisCommand(const std::vector<std::string>& args) {
    FakeDevice redis;
    if (!redis.Connect(redisPort_)) return "";
    std::string text = "*" + std::to_string(args.size()) + "\r\n";
    for (const auto& a : args) text += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    redis.Send(text);
    return redis.ReceiveUntil("\r\n", 2000ms);
  }

  ChildProcess& Devsim(std::vector<std::string> args) {
    args.insert(args.begin(), DEVSIM_BINARY);
    devsims_.push_back(std::make_unique<ChildProcess>(args, dir_ + "/devsim" + std::to_string(devsims_.size()) + ".log"));
    return *devsims_.back();
  }

  static inline std::string certs_;
  static inline bool certsMade_ = false;
  std::string dir_;
  std::uint16_t redisPort_ = 0;
  std::vector<std::string> redisAuth_;  // what RegistryHolder gives AUTH (none when empty)
  std::unique_ptr<ChildProcess> redis_;
  std::map<std::string, std::unique_ptr<Node>> nodes_;
  std::vector<std::unique_ptr<ChildProcess>> devsims_;
};

}  // namespace velmo::test
