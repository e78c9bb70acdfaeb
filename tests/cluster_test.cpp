// Several velmo nodes sharing one device registry in a real redis-server:
// any node answers for any device with the bytes the holding node would
// answer, an SN held nowhere is offline, and the fleet survives a killed node
// and a lost registry.
#include <atomic>
#include <future>
#include <thread>

#include "cluster/ClusterConfig.h"
#include "cluster/ClusterForwarder.h"
#include "app/Options.h"
#include "cluster/ClusterTls.h"
#include "httpserver/ApiRoutes.h"
#include "httpserver/HttpServer.h"
#include "protocol/DeviceInfoRecord.h"
#include "tests/ClusterFixture.h"

namespace velmo::test {
namespace {

constexpr const char kChunkedOk[] = "HTTP/1.1 200 OK\r\n";

TEST(ClusterOptions, CommandLine) {
  struct Case {
    std::vector<const char*> args;
    bool parses;
    const char* host;
    unsigned port, db;
  } cases[] = {
      {{"--cluster", "redis://127.0.0.1:6380/2"}, true, "127.0.0.1", 6380, 2},
      {{"--cluster", "redis://redis.example"}, true, "redis.example", 6379, 0},
      {{"--cluster", "redis://[::1]:7000"}, true, "::1", 7000, 0},
      {{"--cluster", "http://127.0.0.1:6379"}, false, "", 0, 0},
      {{"--cluster", "redis://127.0.0.1:0"}, false, "", 0, 0},
      {{"--cluster", "redis://127.0.0.1:6379/x"}, false, "", 0, 0},
      {{"--cluster", "redis://user:pw@127.0.0.1:6379"}, false, "", 0, 0},
      {{"--advertise", "10.0.0.5"}, false, "", 0, 0},
      {{"--node-id", "has space"}, false, "", 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"velmo"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    AppOptions o;
    std::string error;
    const ParseResult r = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &o, &error);
    EXPECT_EQ(r == ParseResult::Run, c.parses) << c.args[1] << ": " << error;
    if (c.parses) {
      EXPECT_EQ(o.cluster.redisHost, c.host);
      EXPECT_EQ(o.cluster.redisPort, c.port);
      EXPECT_EQ(o.cluster.redisDb, c.db);
    }
  }
}

// The companions of --cluster: the certificate, key and CA are required and
// loaded; the token file is gone; the id and the address have defaults.
TEST(ClusterOptions, Companions) {
  char pattern[] = "/tmp/velmo-optcerts-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  ASSERT_EQ(std::system((std::string(VELMO_SOURCE_DIR) + "/scripts/cluster-certs " + dir + " n1").c_str()), 0);
  const std::string cert = dir + "/n1.pem", key = dir + "/n1.key", ca = dir + "/ca.pem";
  const std::string redis = "redis://127.0.0.1:6379";
  const std::string kBelong =
      "--node-id, --advertise, --cluster-port, --cluster-tls-cert, --cluster-tls-key and --cluster-ca belong with "
      "--cluster";
  struct Case {
    std::vector<std::string> args;
    bool parses, prepared;
    std::string error;  // a part of the message; "" when prepared
  } cases[] = {
      {{"--cluster", redis, "--node-id", "n1", "--cluster-tls-cert", cert, "--cluster-tls-key", key, "--cluster-ca", ca},
       true, true, ""},
      {{"--cluster", redis, "--cluster-tls-cert", cert, "--cluster-tls-key", key}, true, false,
       "--cluster needs --cluster-tls-cert, --cluster-tls-key and --cluster-ca"},
      {{"--cluster", redis}, true, false, "--cluster needs --cluster-tls-cert"},
      {{"--cluster", redis, "--cluster-tls-cert", dir + "/none.pem", "--cluster-tls-key", key, "--cluster-ca", ca},
       true, false, "cluster TLS: certificate " + dir + "/none.pem: No such file or directory"},
      {{"--cluster", redis, "--cluster-tls-cert", cert, "--cluster-tls-key", key, "--cluster-ca", key}, true, false,
       "cluster TLS: CA " + key + ": not a usable PEM certificate"},
      {{"--cluster", redis, "--cluster-tls-cert", cert, "--cluster-tls-key", key, "--cluster-ca", ca, "--admin-port",
        "off"},
       true, false, "--cluster needs the management port"},
      {{"--cluster", redis, "--cluster-token-file", "/etc/velmo/token"}, false, false,
       "option --cluster-token-file is gone: the nodes prove who they are with certificates"},
      {{"--cluster-port", "70000"}, false, false, "option --cluster-port: '70000' is not a port number"},
      {{"--node-id", "a"}, true, false, kBelong},
      {{"--cluster-ca", ca}, true, false, kBelong},
      {{"--cluster-port", "9105"}, true, false, kBelong},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"velmo", "--device-port", "9100", "--admin-port", "9102"};
    for (const auto& a : c.args) argv.push_back(a.c_str());
    AppOptions o;
    std::string error, warning;
    const ParseResult r = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &o, &error);
    EXPECT_EQ(r == ParseResult::Run, c.parses) << c.args[0] << ": " << error;
    if (r == ParseResult::Run) {
      EXPECT_EQ(PrepareCluster(&o, &error, &warning), c.prepared) << c.args.back();
    }
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    if (c.prepared) {
      EXPECT_TRUE(o.clusterTls && o.clusterTls->Server() && o.clusterTls->Client());
      EXPECT_EQ(o.cluster.advertise, "127.0.0.1:8005");  // the cluster port's default
      EXPECT_EQ(warning, "");
    }
  }
  // A certificate that does not name the node id: a warning, the node runs.
  const char* other[] = {"velmo", "--cluster", redis.c_str(), "--node-id", "n2", "--cluster-tls-cert", cert.c_str(),
                         "--cluster-tls-key", key.c_str(), "--cluster-ca", ca.c_str(), "--cluster-port", "9105"};
  AppOptions o;
  std::string error, warning;
  ASSERT_EQ(ParseCommandLine(13, other, &o, &error), ParseResult::Run);
  EXPECT_TRUE(PrepareCluster(&o, &error, &warning)) << error;
  EXPECT_EQ(warning, "the certificate " + cert + " does not name the node id n2 (URI:velmo-node:n2 or DNS:n2): "
                     "the other nodes will refuse this one");
  EXPECT_EQ(o.cluster.advertise, "127.0.0.1:9105");
  std::filesystem::remove_all(dir);
}

// The Redis URLs: TLS, an ACL user, Sentinel; a password never in the URL.
TEST(ClusterOptions, RedisUrls) {
  struct Case {
    const char* url;
    bool parses;
    bool tls;
    const char* user;
    const char* sentinels;  // "host:port,..." as parsed
    const char* master;
  } cases[] = {
      {"rediss://redis.example:6380", true, true, "", "", ""},
      {"redis://velmo@127.0.0.1:6379/3", true, false, "velmo", "", ""},
      {"rediss://velmo@[::1]", true, true, "velmo", "", ""},
      {"redis://:pw@127.0.0.1:6379", false, false, "", "", ""},
      {"redis://velmo:pw@127.0.0.1:6379", false, false, "", "", ""},
      {"rediss://velmo:pw@127.0.0.1:6379", false, false, "", "", ""},
      {"redis://@127.0.0.1", false, false, "", "", ""},
      {"redis-sentinel://10.0.0.1:26380,10.0.0.2/mymaster", true, false, "", "10.0.0.1:26380,10.0.0.2:26379", "mymaster"},
      {"redis-sentinel://ops@[::1]:5000/m", true, false, "ops", "::1:5000", "m"},
      {"redis-sentinel://10.0.0.1:26379", false, false, "", "", ""},
      {"redis-sentinel://10.0.0.1:26379/", false, false, "", "", ""},
      {"redis-sentinel://10.0.0.1:0/m", false, false, "", "", ""},
      {"redis-sentinel://10.0.0.1,,10.0.0.2/m", false, false, "", "", ""},
      {"redis-sentinel://a:pw@10.0.0.1/m", false, false, "", "", ""},
  };
  for (const Case& c : cases) {
    ClusterConfig config;
    std::string error;
    EXPECT_EQ(ParseRedisUrl(c.url, &config, &error), c.parses) << c.url << ": " << error;
    if (!c.parses) {
      EXPECT_FALSE(error.empty()) << c.url;
      continue;
    }
    EXPECT_EQ(config.redisTls, c.tls) << c.url;
    EXPECT_EQ(config.redisUser, c.user) << c.url;
    std::string sentinels;
    for (const RedisAddress& a : config.sentinels) {
      sentinels += (sentinels.empty() ? "" : ",") + a.host + ":" + std::to_string(a.port);
    }
    EXPECT_EQ(sentinels, c.sentinels) << c.url;
    EXPECT_EQ(config.sentinelMaster, c.master) << c.url;
  }
  std::string error;
  ClusterConfig config;
  ASSERT_FALSE(ParseRedisUrl("redis://:secret@127.0.0.1", &config, &error));
  EXPECT_NE(error.find("--cluster-redis-password-file"), std::string::npos) << error;

  // The companions: a user needs a password file, a CA needs rediss://, and
  // neither goes without --cluster.
  char path[] = "/tmp/velmo-redis-pw-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "pa ss\n", 6), 6);
  close(fd);
  struct Prepared {
    std::vector<const char*> args;
    bool ok;
    const char* errorHas;
  } prepared[] = {
      {{"--cluster", "redis://velmo@127.0.0.1"}, false, "--cluster-redis-password-file"},
      {{"--cluster", "redis://velmo@127.0.0.1", "--cluster-redis-password-file", path}, true, ""},
      {{"--cluster", "redis://127.0.0.1", "--cluster-redis-password-file", path}, true, ""},
      {{"--cluster", "redis://127.0.0.1", "--cluster-redis-ca", path}, false, "rediss://"},
      {{"--cluster", "rediss://127.0.0.1", "--cluster-redis-ca", path}, false, "no PEM certificate"},
      {{"--cluster", "redis://127.0.0.1", "--cluster-redis-password-file", "/nonexistent/pw"}, false, "cannot read"},
      {{"--cluster-redis-password-file", path}, false, "belong with --cluster"},
  };
  for (const Prepared& c : prepared) {
    std::vector<const char*> argv{"velmo"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    AppOptions o;
    std::string warning;
    ASSERT_EQ(ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &o, &error), ParseResult::Run) << error;
    error.clear();
    EXPECT_EQ(PrepareClusterRedis(&o, &error, &warning), c.ok) << c.args.back() << ": " << error;
    if (c.ok) {
      EXPECT_EQ(o.cluster.redisPassword, "pa ss");
    } else {
      EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
    }
  }
  unlink(path);
}

TEST(ClusterOptions, SnHex) {
  const std::string sn("\xD6\xD0\x00z/?", 6);
  EXPECT_EQ(CClusterForwarder::Hex(sn), "d6d0007a2f3f");
  std::string back;
  EXPECT_TRUE(CClusterForwarder::Unhex("d6D0007a2f3f", &back));
  EXPECT_EQ(back, sn);
  for (const char* bad : {"abc", "zz", "0g"}) EXPECT_FALSE(CClusterForwarder::Unhex(bad, &back)) << bad;
}

TEST_F(ClusterTest, CommandsAndQueriesThroughANodeThatDoesNotHoldTheDevice) {
  Node& a = StartNode("A");
  Node& b = StartNode("B");
  Node& c = StartNode("C");
  const std::string sn = "CL-CMD-1";
  auto device = Device(b, sn);

  // The holder's own answer, then the same request through A: the same bytes,
  // and the device gets each text once.
  auto local = std::async(std::launch::async, [&] { return ApiExchange(b.api, "/api/cmd", sn, "led on"); });
  EXPECT_EQ(NextText(*device, sn), "-37led on\n");
  auto remote = std::async(std::launch::async, [&] { return ApiExchange(a.api, "/api/cmd", sn, "led \xD6\xD0"); });
  EXPECT_EQ(NextText(*device, sn), "-37led \xD6\xD0\n");  // GBK as it came, not converted again
  const std::string expected = HttpServer::FormatReply(CommandAnswer(1));
  EXPECT_EQ(local.get(), expected);
  EXPECT_EQ(remote.get(), expected);
  device->Send(Frame("-36" + sn));
  EXPECT_FALSE(device->ReadFrame(300ms).rfind("-37led", 0) == 0) << "a text was delivered twice";

  // A status query through C: the device's record as the holder formats it.
  auto status = std::async(std::launch::async, [&] { return ApiExchange(c.api, "/api/status", sn, ""); });
  EXPECT_EQ(NextText(*device, sn), "-37query dev_infos\n");
  std::string field = sn;
  field.resize(24, '\0');  // a record names its device in 24 bytes
  const std::string record = EncodeDeviceInfo(SampleDeviceInfo());
  device->Send(Frame("-58" + field + record));
  QueryAnswer answer;
  std::copy(record.begin(), record.end(), answer.record.begin());
  answer.length = record.size();
  answer.taken = answer.answered = true;
  EXPECT_EQ(status.get(), HttpServer::FormatReply(StatusAnswer(answer)));
  // The log of the node that answered shows the request as for its own device.
  EXPECT_TRUE(WaitUntil([&] { return c.process->Count("Http Recv:sn  = " + sn + ",result:{ \"device_online_status\": 1"); }));

  // The management routes for one device: the holder's answer, through A.
  Reply there = Get(b, "/v1/devices/" + sn);
  Reply here = Get(a, "/v1/devices/" + sn);
  EXPECT_EQ(here.status, 200u);
  EXPECT_EQ(here.body, there.body);
  auto command = std::async(std::launch::async, [&] {
    return Request(a.admin, http::verb::post, "/v1/devices/" + sn + "/commands", {"X-Velmo-Request: 1"}, "beep");
  });
  EXPECT_EQ(NextText(*device, sn), "-37beep\n");
  EXPECT_EQ(WithoutId(command.get().body), R"({"status":"taken"})");
}

TEST_F(ClusterTest, RelaysFromADeviceOnOneNodeToADeviceOnAnother) {
  Node& a = StartNode("A");
  Node& b = StartNode("B");
  const std::string sn = "CL-RELAY-TARGET-00000001";  // 24 bytes: the relays' SN field
  auto target = Device(b, sn);
  FakeDevice requester;
  ASSERT_TRUE(requester.Connect(a.devices));

  requester.Send(Frame("-46" + sn + "open \xE4\xB8\xAD"));  // UTF-8: the requester's node converts it
  EXPECT_EQ(NextText(*target, sn), "-37open \xD6\xD0\n");
  EXPECT_EQ(requester.ReadFrame(), "-470000000000");

  requester.Send(Frame("-56" + sn + "query dev_infos"));
  EXPECT_EQ(NextText(*target, sn), "-37query dev_infos");  // a relayed query: no line feed
  target->Send(Frame("-58" + sn + EncodeDeviceInfo(SampleDeviceInfo())));
  EXPECT_EQ(requester.ReadFrame(), "-570000000000" + FormatQueryJson(SampleDeviceInfo()));

  FakeDevice poster;
  ASSERT_TRUE(poster.Connect(a.devices));
  const std::string body = "shut";
  poster.Send("POST /SN?" + sn + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body);
  EXPECT_EQ(NextText(*target, sn), "-37shut\n");
  const std::string response = poster.ReceiveUntil("\"1\"}\r\n");
  EXPECT_NE(response.find("{\"device_online_status\":\"1\"}"), std::string::npos) << response;
}

TEST_F(ClusterTest, AnSnHeldNowhereIsOffline) {
  Node& a = StartNode("A");
  StartNode("B");
  EXPECT_EQ(ApiExchange(a.api, "/api/cmd", "NOBODY", "x"), HttpServer::FormatReply(CommandAnswer(0)));
  EXPECT_EQ(ApiExchange(a.api, "/api/status", "NOBODY", ""), HttpServer::FormatReply(StatusAnswer(QueryAnswer{})));
  FakeDevice requester;
  ASSERT_TRUE(requester.Connect(a.devices));
  requester.Send(Frame("-46NOBODY-00000000000000000x"));
  EXPECT_EQ(requester.ReadFrame(), "-470000000002");
  requester.Send(Frame("-56NOBODY-00000000000000000q"));
  EXPECT_EQ(requester.ReadFrame(), "-570000000002");
  EXPECT_EQ(Get(a, "/v1/devices/NOBODY").status, 404u);
  EXPECT_EQ(WithoutId(Request(a.admin, http::verb::post, "/v1/devices/NOBODY/commands", {"X-Velmo-Request: 1"}, "x").body),
            R"({"status":"offline"})");
}

// The routes between nodes are served on the cluster port only, to a client
// whose certificate the fleet's CA signed; they never forward. Nothing a
// node presents opens an operator route on the management port.
TEST_F(ClusterTest, RoutesBetweenNodesNeedACertificateAndNeverForwardAgain) {
  Node& a = StartNode("A");
  Node& b = StartNode("B");
  const std::string sn = "CL-CERT-1";
  auto device = Device(b, sn);
  const std::string hex = CClusterForwarder::Hex(sn);
  auto command = [&](const std::string& extra) {
    return "POST /v1/cluster/command?sn=" + hex + "&wait_ms=0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
           extra + "Content-Length: 1\r\n\r\nx";
  };
  auto body = [](const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); };
  // With a node's certificate: served, and A does not pass it on to B.
  EXPECT_EQ(body(TlsRequest(b.cluster, "A", command(""))), "queued");  // held there, not heartbeating
  EXPECT_EQ(body(TlsRequest(a.cluster, "B", command(""))), "offline");
  EXPECT_EQ(TlsRequest(b.cluster, "A", "POST /v1/cluster/command?sn=zz HTTP/1.1\r\nHost: x\r\nConnection: "
                                       "close\r\nContent-Length: 0\r\n\r\n")
                .rfind("HTTP/1.1 400", 0),
            0u);
  // Without a certificate, or over plain TCP: no answer at all.
  EXPECT_EQ(TlsRequest(b.cluster, "", command("")), "");
  FakeDevice plain;
  ASSERT_TRUE(plain.Connect(b.cluster));
  plain.Send(command(""));
  EXPECT_EQ(plain.ReceiveUntil("\r\n\r\n", 2000ms).find("HTTP/1.1"), std::string::npos);
  // The management port: the routes between nodes are not there, and the
  // operator's routes still ask what they asked before (here, with no admin
  // token: a loopback Host and X-Velmo-Request), whatever else comes.
  EXPECT_EQ(Request(b.admin, http::verb::post, "/v1/cluster/command?sn=" + hex, {"X-Velmo-Request: 1"}, "x").status,
            404u);
  for (const std::string& extra : {std::string(), std::string("X-Velmo-Cluster-Token: anything\r\n")}) {
    FakeDevice op;
    ASSERT_TRUE(op.Connect(a.admin));
    op.Send("DELETE /v1/server/listen HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Connection: close\r\n\r\n");
    EXPECT_EQ(op.ReceiveUntil("\r\n", 2000ms), "HTTP/1.1 403 Forbidden\r\n");
  }
  // The health check needs nothing.
  const Reply health = Request(a.admin, http::verb::get, "/v1/health", {"Host: evil.example"});
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, R"({"listening":true,"status":"up"})");
}

// A node record in Redis pointing at a listener of someone else's: it gets
// no request, the caller hears "offline" or "not taken", never "taken".
TEST_F(ClusterTest, AFakeNodeRecordGetsNothing) {
  FakeNodeListener plain("", "");
  FakeNodeListener wrongId(Cert("wrong.pem"), Cert("wrong.key"));
  Node& a = StartNode("A");
  const struct {
    std::string id, sn;
    FakeNodeListener& listener;
    const char* why;
  } fakes[] = {{"evil", "CL-EVIL-1", plain, "cannot be reached"},
               {"evil2", "CL-EVIL-2", wrongId, "failed authentication"}};
  const std::string secretText = "SECRET-COMMAND-TEXT";
  for (const auto& f : fakes) {
    EXPECT_EQ(RedisCommand({"SET", "velmo:node:" + f.id, f.listener.Address()}), "+OK\r\n");
    EXPECT_EQ(RedisCommand({"SET", "velmo:sn:" + f.sn, CClusterRegistry::EntryText({1, f.id})}), "+OK\r\n");
    RedisCommand({"SADD", "velmo:nodes", f.id});
    for (int i = 0; i < 2; ++i) {
      const std::string answer = ApiExchange(a.api, "/api/cmd", f.sn, secretText);
      EXPECT_TRUE(answer == HttpServer::FormatReply(CommandAnswer(0)) ||
                  answer == HttpServer::FormatReply(CommandAnswer(2)))
          << answer;
    }
    EXPECT_EQ(Request(a.admin, http::verb::post, "/v1/devices/" + f.sn + "/commands", {"X-Velmo-Request: 1"},
                      secretText)
                  .status,
              404u);
    EXPECT_TRUE(WaitUntil([&] { return f.listener.Connections() > 0; }, 3000ms));
    EXPECT_EQ(f.listener.Bytes().find(secretText), std::string::npos);
    EXPECT_EQ(f.listener.Bytes().find("/v1/cluster"), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] {
      return a.process->Count("Cluster node " + f.id + " at " + f.listener.Address() + " " + f.why) == 1;
    })) << a.Log();
  }
  // The listener with a certificate from the fleet's CA got as far as the
  // handshake, and not one byte after it.
  EXPECT_GT(wrongId.Handshakes(), 0);
  EXPECT_EQ(wrongId.Bytes(), "");
  // The fleet's list leaves the fake nodes out.
  json page = Get(a, "/v1/devices?scope=cluster").Json();
  EXPECT_EQ(page["total"], 0) << page.dump();
  EXPECT_EQ(page["unreachable_nodes"].size(), 2u) << page.dump();
}

// SIGHUP loads the node's certificate files again: what it presents from
// then on is what a node that connects to it checks; a file that cannot be
// loaded keeps the certificate loaded before.
TEST_F(ClusterTest, SighupLoadsRenewedNodeCertificates) {
  namespace fs = std::filesystem;
  const std::string pem = dir_ + "/node-b.pem", key = dir_ + "/node-b.key";
  const auto install = [&](const std::string& name) {
    fs::copy_file(Cert(name + ".pem"), pem, fs::copy_options::overwrite_existing);
    fs::copy_file(Cert(name + ".key"), key, fs::copy_options::overwrite_existing);
  };
  install("B");
  Node& b = StartNode("B", {"--cluster-tls-cert", pem, "--cluster-tls-key", key});
  const std::string sn = "CL-HUP-1";
  auto device = Device(b, sn);
  const std::string taken = HttpServer::FormatReply(CommandAnswer(1));
  // A heartbeat between the steps, so that B keeps the device.
  const auto beat = [&] {
    device->Send(Frame("-36" + sn));
    device->ReadFrame(200ms);
  };

  // B now presents the certificate of another id: a node that connects to it
  // refuses it and writes nothing.
  install("wrong");
  b.process->Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil([&] { return b.process->Count("Cluster TLS reloaded: " + pem) == 1; })) << b.Log();
  beat();
  Node& a = StartNode("A");
  beat();
  const std::string refused = ApiExchange(a.api, "/api/cmd", sn, "not for B");
  EXPECT_NE(refused, taken);
  EXPECT_TRUE(WaitUntil([&] {
    return a.process->Count("Cluster node B at 127.0.0.1:" + std::to_string(b.cluster) + " failed authentication") == 1;
  })) << a.Log();

  // A file that cannot be loaded: said, and the certificate loaded before stays.
  beat();
  std::ofstream(pem, std::ios::trunc) << "not a certificate\n";
  b.process->Signal(SIGHUP);
  EXPECT_TRUE(WaitUntil([&] {
    return b.process->Count("Cluster TLS reload failed, the certificate loaded before stays: ") == 1;
  })) << b.Log();
  EXPECT_NE(ApiExchange(a.api, "/api/cmd", sn, "still not for B"), taken);

  // Renewed with B's own certificate: reached again, the text delivered once.
  beat();
  install("B");
  b.process->Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil([&] { return b.process->Count("Cluster TLS reloaded: " + pem) == 2; })) << b.Log();
  auto answer = std::async(std::launch::async, [&] { return ApiExchange(a.api, "/api/cmd", sn, "for B again"); });
  EXPECT_EQ(NextText(*device, sn), "-37for B again\n");
  EXPECT_EQ(answer.get(), taken);
}

TEST_F(ClusterTest, TheFleetsListAndStatistics) {
  Node& a = StartNode("A");
  Node& b = StartNode("B");
  auto a1 = Device(a, "CL-LIST-a1");
  auto c3 = Device(a, "CL-LIST-c3");
  auto b2 = Device(b, "CL-LIST-b2");
  auto d4 = Device(b, "CL-LIST-d4");
  json page = Get(a, "/v1/devices?scope=cluster&prefix=CL-LIST-&offset=1&limit=2").Json();
  EXPECT_EQ(page["total"], 4);
  ASSERT_EQ(page["devices"].size(), 2u) << page.dump();
  EXPECT_EQ(page["devices"][0]["sn"], "CL-LIST-b2");
  EXPECT_EQ(page["devices"][0]["node"], "B");
  EXPECT_EQ(page["devices"][1]["sn"], "CL-LIST-c3");
  EXPECT_EQ(page["devices"][1]["node"], "A");
  // Without the scope: this node's own, as before.
  EXPECT_EQ(Get(b, "/v1/devices?prefix=CL-LIST-").Json()["total"], 2);
  json stats = Get(b, "/v1/stats?scope=cluster").Json();
  EXPECT_EQ(stats["devices"], 4);
  ASSERT_EQ(stats["nodes"].size(), 2u);
  EXPECT_EQ(stats["nodes"][0]["node"], "B");
  EXPECT_EQ(stats["nodes"][0]["devices"], 2);
  EXPECT_EQ(stats["nodes"][1]["node"], "A");
  EXPECT_EQ(stats["totals"]["connections"].get<int>(),
            stats["nodes"][0]["totals"]["connections"].get<int>() + stats["nodes"][1]["totals"]["connections"].get<int>());
  EXPECT_GE(stats["totals"]["connections"].get<int>(), 4);
  json cluster = Get(a, "/v1/cluster").Json();
  EXPECT_EQ(cluster["node"], "A");
  EXPECT_EQ(cluster["nodes"].size(), 2u);
}

TEST_F(ClusterTest, ADeviceWhoseNodeIsKilledIsReachedOnItsNewNode) {
  Node& a = StartNode("A");
  Node& b = StartNode("B");
  Node& c = StartNode("C");
  const std::string sn = "CL-MOVE-1";
  ChildProcess& device =
      Devsim({"--server", "127.0.0.1:" + std::to_string(b.devices) + ",127.0.0.1:" + std::to_string(a.devices),
              "--reconnect", "--sn", sn, "--heartbeat", "0.5"});
  ASSERT_TRUE(WaitUntil([&] { return RegistryHolder(sn) == "B"; }, 5000ms)) << device.Output();
  ASSERT_EQ(ApiExchange(c.api, "/api/cmd", sn, "before"), HttpServer::FormatReply(CommandAnswer(1)));

  b.process->Stop(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  // Through the third node: offline while the device is between nodes, then
  // taken once it has registered on A.
  bool reached = false;
  while (!reached && std::chrono::steady_clock::now() - killed < 20s) {
    reached = ApiExchange(c.api, "/api/cmd", sn, "after") == HttpServer::FormatReply(CommandAnswer(1));
    if (!reached) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(reached) << device.Output();
  EXPECT_EQ(RegistryHolder(sn), "A");
  EXPECT_TRUE(WaitUntil([&] { return device.Count(sn + ": after") >= 1; }));
  EXPECT_EQ(device.Count(sn + ": before"), 1u);
}

TEST_F(ClusterTest, ALostRegistryLeavesEachNodeItsOwnDevices) {
  Node& a = StartNode("A");
  Node& b = StartNode("B");
  auto mine = Device(a, "CL-REDIS-a");
  auto theirs = Device(b, "CL-REDIS-b");
  auto send = [&](const std::string& sn, const std::string& text, FakeDevice& d) {
    auto reply = std::async(std::launch::async, [&] { return ApiExchange(a.api, "/api/cmd", sn, text); });
    NextText(d, sn, 1500ms);
    return reply.get();
  };
  const std::string taken = HttpServer::FormatReply(CommandAnswer(1));
  ASSERT_EQ(send("CL-REDIS-b", "one", *theirs), taken);

  StopRedis();
  ASSERT_TRUE(WaitUntil([&] { return a.process->Count("Cluster registry lost") == 1; }, 5000ms)) << a.Log();
  EXPECT_EQ(send("CL-REDIS-a", "local", *mine), taken);
  EXPECT_EQ(send("CL-REDIS-b", "two", *theirs), taken);  // asked of the nodes last known
  EXPECT_EQ(send("CL-REDIS-a", "local again", *mine), taken);

  StartRedis();  // empty: no persistence
  ASSERT_TRUE(WaitUntil([&] { return b.process->Count("Cluster registry back") == 1; }, 5000ms)) << b.Log();
  // Each node writes its devices again.
  EXPECT_TRUE(WaitUntil([&] { return RegistryHolder("CL-REDIS-b") == "B" && RegistryHolder("CL-REDIS-a") == "A"; },
                        5000ms));
  EXPECT_EQ(send("CL-REDIS-b", "three", *theirs), taken);
  EXPECT_EQ(a.process->Count("Cluster registry lost"), 1u);
  EXPECT_EQ(a.process->Count("Cluster registry back"), 1u);
}

TEST_F(ClusterTest, AnEntryGoesWithItsDeviceUnlessAnotherNodeHasTakenItOver) {
  Node& a = StartNode("A");
  Node& b = StartNode("B");
  const std::string sn = "CL-OWN-1";
  auto first = Device(a, sn);
  auto second = Device(b, sn);  // the most recent registration owns the SN
  EXPECT_EQ(RegistryHolder(sn), "B");
  first->Close();
  ASSERT_TRUE(WaitUntil([&] { return Get(a, "/v1/devices?prefix=" + sn).Json()["total"] == 0; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(RegistryHolder(sn), "B") << "A removed an entry that names B";
  second->Close();
  EXPECT_TRUE(WaitUntil([&] { return RegistryHolder(sn).empty(); }, 3000ms));
}

TEST_F(ClusterTest, AConnectionThatChangesItsSnGivesUpTheOldEntry) {
  Node& a = StartNode("A");
  auto device = Device(a, "CL-RENAME-old");
  device->Send(Frame("-36CL-RENAME-new"));
  EXPECT_TRUE(WaitUntil([&] { return RegistryHolder("CL-RENAME-new") == "A"; }, 3000ms));
  EXPECT_TRUE(WaitUntil([&] { return RegistryHolder("CL-RENAME-old").empty(); }, 3000ms));
}

TEST_F(ClusterTest, ARegistrationMadeWhileRedisWasAwayWinsWhenItIsBack) {
  StopRedis();
  StartRedis({"--appendonly", "yes", "--appendfsync", "always"});  // its data outlives a restart
  Node& a = StartNode("A");
  Node& b = StartNode("B");
  const std::string sn = "CL-REPLAY-1";
  auto old = Device(a, sn);  // A keeps this connection: it goes on extending its entry
  ASSERT_EQ(RegistryHolder(sn), "A");
  redis_->Stop(SIGTERM);     // saved: the entry naming A comes back with it
  ASSERT_TRUE(WaitUntil([&] { return b.process->Count("Cluster registry lost") == 1; }, 5000ms));
  FakeDevice moved;
  ASSERT_TRUE(moved.Connect(b.devices));
  moved.Send(Frame("-36" + sn));  // the device, now on B, registers while B cannot write it
  ASSERT_FALSE(moved.ReadFrame().empty());
  StartRedis({"--appendonly", "yes", "--appendfsync", "always"});
  ASSERT_TRUE(WaitUntil([&] { return b.process->Count("Cluster registry back") == 1; }, 5000ms));
  EXPECT_TRUE(WaitUntil([&] { return RegistryHolder(sn) == "B"; }, 3000ms)) << "B's registration was lost";
  // A's next refreshes leave it alone.
  EXPECT_TRUE(WaitUntil([&] { return a.process->Count("Cluster registry back") == 1; }, 5000ms));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(RegistryHolder(sn), "B");
}

TEST_F(ClusterTest, ARedisThatRefusesCommandsIsLostNotUp) {
  StopRedis();
  StartRedis({"--appendonly", "no", "--requirepass", "not-given"});
  Node& a = StartNode("A", {}, false);
  EXPECT_TRUE(WaitUntil([&] { return a.process->Count("Cluster registry lost: NOAUTH") == 1; }, 5000ms)) << a.Log();
  EXPECT_EQ(Get(a, "/v1/cluster").Json()["registry"], "down");
  EXPECT_NE(Get(a, "/metrics").body.find("\nvelmo_cluster_registry_up 0\n"), std::string::npos);
  EXPECT_EQ(ApiExchange(a.api, "/api/cmd", "ANYONE", "x"), HttpServer::FormatReply(CommandAnswer(0)));
}

// A node whose cluster port cannot be reached, or takes connections and
// closes them unread: requests for its devices answer offline, not queued.
TEST_F(ClusterTest, AHoldingNodeThatCannotBeReachedIsOffline) {
  // Takes each connection and closes it at once.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor closer(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t closerPort = closer.local_endpoint().port();
  std::atomic<bool> stop{false};
  std::thread closing([&] {
    while (!stop) {
      boost::system::error_code ec;
      closer.non_blocking(true);
      boost::asio::ip::tcp::socket s = closer.accept(ec);
      if (!ec) s.close();
      std::this_thread::sleep_for(2ms);
    }
  });
  Node& a = StartNode("A");
  Node& b = StartNode("B", {"--advertise", "127.0.0.1:" + std::to_string(closerPort)});
  const std::string nowhere = "127.0.0.1:" + std::to_string(FreePort());
  Node& c = StartNode("C", {"--advertise", nowhere});
  auto onB = Device(b, "CL-GONE-B");
  auto onC = Device(c, "CL-GONE-C");
  const std::string offline = HttpServer::FormatReply(CommandAnswer(0));
  EXPECT_EQ(ApiExchange(a.api, "/api/cmd", "CL-GONE-B", "x"), offline);
  EXPECT_EQ(ApiExchange(a.api, "/api/cmd", "CL-GONE-C", "x"), offline);
  FakeDevice requester;
  ASSERT_TRUE(requester.Connect(a.devices));
  requester.Send(Frame("-46CL-GONE-B" + std::string(13, '\0') + "x"));
  EXPECT_EQ(requester.ReadFrame(), "-470000000002");
  EXPECT_EQ(Request(a.admin, http::verb::post, "/v1/devices/CL-GONE-C/commands", {"X-Velmo-Request: 1"}, "x").status,
            404u);
  // Said in the log, once however many requests failed.
  EXPECT_TRUE(WaitUntil([&] {
    return a.process->Count("Cluster node B at 127.0.0.1:" + std::to_string(closerPort) + " cannot be reached") == 1;
  })) << a.Log();
  EXPECT_EQ(a.process->Count("Cluster node C at " + nowhere + " cannot be reached"), 1u);
  stop = true;
  closing.join();
}

// A Redis with a password: a node with the password alone, a node with an
// ACL user and its password, and a node with a wrong one, which says so in
// one line and keeps serving its own devices.
TEST_F(ClusterTest, RedisWithAPasswordAndAnAclUser) {
  StopRedis();
  StartRedis({"--appendonly", "no", "--requirepass", "fleet-pw"});
  redisAuth_ = {"fleet-pw"};
  const std::string port = std::to_string(redisPort_);
  ASSERT_EQ(std::system(("redis-cli -p " + port + " --no-auth-warning -a fleet-pw ACL SETUSER velmo on '>node pw' "
                         "'~*' '+@all' >/dev/null")
                            .c_str()),
            0);
  auto secret = [&](const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path;
  };
  const std::string user = "redis://velmo@127.0.0.1:" + port;
  Node& a = StartNode("A", {"--cluster-redis-password-file", secret("pw-a", "fleet-pw")});
  Node& b = StartNode("B", {"--cluster", user, "--cluster-redis-password-file", secret("pw-b", "node pw")});
  Node& c = StartNode("C", {"--cluster", user, "--cluster-redis-password-file", secret("pw-c", "wrong")}, false);
  const std::string sn = "CL-AUTH-1";
  auto device = Device(b, sn);
  auto reply = std::async(std::launch::async, [&] { return ApiExchange(a.api, "/api/cmd", sn, "through A"); });
  EXPECT_EQ(NextText(*device, sn), "-37through A\n");
  EXPECT_EQ(reply.get(), HttpServer::FormatReply(CommandAnswer(1)));

  EXPECT_TRUE(WaitUntil([&] {
    return c.process->Count("Cluster registry lost: Redis at 127.0.0.1:" + port +
                            " refused the password for user velmo (WRONGPASS") == 1;
  }, 5000ms)) << c.Log();
  EXPECT_EQ(Get(c, "/v1/cluster").Json()["registry"], "down");
  FakeDevice own;
  ASSERT_TRUE(own.Connect(c.devices));
  own.Send(Frame("-36CL-AUTH-C"));
  ASSERT_FALSE(own.ReadFrame().empty());
  auto local = std::async(std::launch::async, [&] { return ApiExchange(c.api, "/api/cmd", "CL-AUTH-C", "on C"); });
  EXPECT_EQ(NextText(own, "CL-AUTH-C"), "-37on C\n");
  EXPECT_EQ(local.get(), HttpServer::FormatReply(CommandAnswer(1)));
  EXPECT_EQ(c.process->Count("refused the password"), 1u) << "said once, however often it is retried";
}

}  // namespace
}  // namespace velmo::test
