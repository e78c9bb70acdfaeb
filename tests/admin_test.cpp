// The management port over real sockets: its access rules, statistics, the
// device list, one device's commands, information and close, the window's
// buttons and the log's tail; next to the designed API, which stays as it is.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <algorithm>
#include <regex>
#include <sstream>

#include "admin/AdminRoutes.h"
#include "admin/AdminAccess.h"
#include "admin/AdminServer.h"
#include "admin/ConsoleRoutes.h"
#include "platform/TextCodec.h"
#include "protocol/DeviceInfoRecord.h"
#include "socketserver/DeviceEvents.h"
#include "tests/AdminFixture.h"

namespace velmo::test {
namespace {

std::string StreamText(CAdminStream& s) { return s.Take(); }

TEST(AdminAccess, Rules) {
  const AdminAccess open{}, locked{"s3cret", false}, nodes{"", true};
  struct Case {
    const char* name;
    const AdminAccess& access;
    AccessRequest request;
    unsigned refused;  // 0: allowed
  } cases[] = {
      {"loopback read", open, {"127.0.0.1:8004", "", "", false, false, false}, 0},
      {"localhost", open, {"LOCALHOST", "", "", false, false, false}, 0},
      {"v6 loopback", open, {"[::1]:8004", "", "", false, false, false}, 0},
      {"rebound name", open, {"evil.example:8004", "", "", false, false, false}, 403},
      {"no host", open, {"", "", "", false, false, false}, 403},
      {"a name ending in localhost", open, {"notlocalhost", "", "", false, false, false}, 403},
      {"change without header", open, {"127.0.0.1", "", "", true, false, false}, 403},
      {"change with header", open, {"127.0.0.1", "", "1", true, false, false}, 0},
      {"token missing", locked, {"127.0.0.1", "", "1", false, false, false}, 401},
      {"token wrong", locked, {"127.0.0.1", "Bearer s3cret!", "", false, false, false}, 401},
      {"token prefix", locked, {"127.0.0.1", "Bearer s3cre", "", false, false, false}, 401},
      {"token right, any host, no header", locked, {"evil.example", "Bearer s3cret", "", true, false, false}, 0},
      {"console files need no token", locked, {"evil.example", "", "", false, true, false}, 0},
      {"the health check, any host, no token", locked, {"evil.example", "", "", false, false, true}, 0},
      {"the health check on a loopback port", open, {"evil.example", "", "", false, false, true}, 0},
      {"the cluster port: the TLS layer proved the node", nodes, {"10.0.0.12:8005", "", "", true, false, false}, 0},
  };
  for (const auto& c : cases) {
    auto refusal = CheckAccess(c.access, c.request);
    EXPECT_EQ(refusal ? refusal->status : 0u, c.refused) << c.name;
  }
  EXPECT_EQ(CheckAccess(locked, {"127.0.0.1", "", "", false, false, false})->body, R"({"error":"unauthorized"})");
  for (const char* a : {"127.0.0.1", "127.8.9.10", "::1", "localhost"}) EXPECT_TRUE(IsLoopbackAddress(a)) << a;
  for (const char* a : {"0.0.0.0", "10.0.0.1", "::", "example.org", ""}) EXPECT_FALSE(IsLoopbackAddress(a)) << a;
}

TEST(AdminServer, PatternsAndPercentDecoding) {
  std::vector<std::string> params;
  EXPECT_TRUE(CAdminServer::MatchPattern("/v1/devices/{}/info", "/v1/devices/A%20B/info", &params));
  EXPECT_EQ(params, std::vector<std::string>{"A B"});
  EXPECT_FALSE(CAdminServer::MatchPattern("/v1/devices/{}", "/v1/devices/", &params));
  EXPECT_FALSE(CAdminServer::MatchPattern("/v1/devices/{}", "/v1/devices/a/b", &params));
  EXPECT_FALSE(CAdminServer::MatchPattern("/v1/devices/{}", "/v1/devices/%zz", &params));
  std::string out;
  EXPECT_FALSE(CAdminServer::PercentDecode("%4", &out));
  EXPECT_TRUE(CAdminServer::PercentDecode("%E8%AE%BE+x", &out, true));
  EXPECT_EQ(out, "\xE8\xAE\xBE x");
}

TEST(AdminStream, ASlowClientsEventsAreDroppedAndCounted) {
  boost::asio::io_context io;  // never run: the client takes nothing
  CAdminStream stream(std::make_shared<platform::CExecutorGate>(io));
  ASSERT_EQ(AdminStreamLimits{}.maxQueuedEvents, 1000u);
  for (std::size_t i = 0; i < 1000 + 5; ++i) stream.Push("log", std::to_string(i));
  std::string taken = StreamText(stream);
  EXPECT_EQ(taken.rfind("event: dropped\ndata: {\"dropped\":5}\n\nevent: log\ndata: 0\n\n", 0), 0u);
  EXPECT_NE(taken.find("data: 999\n\n"), std::string::npos);
  EXPECT_EQ(taken.find("data: 1000\n"), std::string::npos);
  stream.Push("log", "after");
  EXPECT_EQ(StreamText(stream), "event: log\ndata: after\n\n");  // caught up: nothing more dropped
}

TEST(AdminStream, TheQueueIsBoundedInBytes) {
  // Long events (a 10 KB data line of control bytes, each escaped as \u0001
  // in the JSON) fill the byte bound long before the count bound.
  boost::asio::io_context io;  // never run: the client takes nothing
  const AdminStreamLimits limits;
  ASSERT_EQ(limits.maxQueuedBytes, 1024u * 1024u);
  CAdminStream stream(std::make_shared<platform::CExecutorGate>(io), limits);
  const std::string data = json{{"line", std::string(10 * 1024, '\x01')}}.dump();
  ASSERT_GT(data.size(), 60u * 1024u);
  const std::size_t each = data.size() + std::string("event: log\ndata: \n\n").size();
  const std::size_t fit = limits.maxQueuedBytes / each;
  for (int i = 0; i < 200; ++i) {
    stream.Push("log", data);
    ASSERT_LE(stream.QueuedBytes(), limits.maxQueuedBytes) << "event " << i;
  }
  EXPECT_EQ(stream.QueuedBytes(), fit * each);  // the text Take gives, byte for byte
  EXPECT_EQ(stream.PeakQueuedBytes(), fit * each);
  const std::string taken = StreamText(stream);
  const std::string dropped = "event: dropped\ndata: {\"dropped\":" + std::to_string(200 - fit) + "}\n\n";
  EXPECT_EQ(taken.rfind(dropped, 0), 0u) << taken.substr(0, 60);
  EXPECT_EQ(taken.size(), dropped.size() + fit * each);
  EXPECT_EQ(stream.QueuedBytes(), 0u);
  stream.Push("log", data);  // taken: room again
  EXPECT_EQ(stream.QueuedBytes(), each);
  // An event larger than the whole bound is dropped, not queued.
  CAdminStream tight(std::make_shared<platform::CExecutorGate>(io), AdminStreamLimits{256, 16, 1000, 100});
  tight.Push("log", std::string(100, 'x'));
  tight.Push("log", "ok");
  EXPECT_EQ(StreamText(tight), "event: dropped\ndata: {\"dropped\":1}\n\nevent: log\ndata: ok\n\n");
}

TEST(AdminRoutes, IsoTimeHasTheLocalOffset) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(IsoTime(0), "1970-01-01T08:00:00+08:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(IsoTime(86'400'000 + 1500), "1970-01-02T00:00:01+00:00");
}

TEST_F(AdminTest, RefusalsOverTheWire) {
  Init();
  Reply wrongHost = Request(admin_, http::verb::get, "/v1/stats", {"Host: velmo.example.com"});
  EXPECT_EQ(wrongHost.status, 403u);
  EXPECT_EQ(wrongHost.Json()["error"], "forbidden host");
  EXPECT_EQ(Request(admin_, http::verb::post, "/v1/server/close-all").status, 403u);  // no X-Velmo-Request
  EXPECT_EQ(Get("/v1/nothing").status, 404u);
  EXPECT_EQ(Get("/v1/nothing").Json()["error"], "not found");
  EXPECT_EQ(Request(admin_, http::verb::put, "/v1/stats", {"X-Velmo-Request: 1"}).status, 405u);
  Reply stats = Get("/v1/stats");
  EXPECT_EQ(stats.status, 200u);
  EXPECT_EQ(stats.contentType, "application/json");
}

TEST_F(AdminTest, AHeadAnswersWithTheHeadOnly) {
  Init();
  const std::size_t cssLength = Get("/console.css").body.size();
  ASSERT_GT(cssLength, 0u);
  FakeDevice client;
  ASSERT_TRUE(client.Connect(admin_));
  // Pipelined on one connection: the HEAD's answer must end where its head ends.
  ASSERT_TRUE(client.Send("HEAD /console.css HTTP/1.1\r\nHost: localhost\r\n\r\n"
                          "HEAD /v1/events HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::string first = client.ReceiveUntil("\r\n\r\n");
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
  EXPECT_NE(first.find("Content-Length: " + std::to_string(cssLength) + "\r\n"), std::string::npos) << first;
  std::string second = client.ReceiveUntil("\r\n\r\n");
  EXPECT_EQ(second.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << second;
  EXPECT_NE(second.find("Content-Type: text/event-stream\r\n"), std::string::npos) << second;
  EXPECT_TRUE(client.WaitClosed());  // no stream follows a HEAD
  EXPECT_EQ(Get("/favicon.ico").status, 204u);
}

TEST_F(AdminTest, ATokenIsAskedForAndTheHostIsThenFree) {
  Init("s3cret");
  Reply none = Request(admin_, http::verb::get, "/v1/stats");
  EXPECT_EQ(none.status, 401u);
  EXPECT_EQ(none.body, R"({"error":"unauthorized"})");
  EXPECT_EQ(Request(admin_, http::verb::get, "/v1/stats", {"Authorization: Bearer wrong"}).status, 401u);
  EXPECT_EQ(
      Request(admin_, http::verb::get, "/v1/stats", {"Authorization: Bearer s3cret", "Host: velmo.example"}).status,
      200u);
}

TEST_F(AdminTest, StatsAndTheDeviceList) {
  Init();
  FakeDevice client, b, a1, a2;
  ASSERT_TRUE(client.Connect(devices_));
  Register(b, "B-1");
  Register(a1, "A-1");
  Register(a2, "A-1");  // the same SN again, later
  json stats = Get("/v1/stats").Json();
  EXPECT_EQ(stats["clients"], 1);
  EXPECT_EQ(stats["devices"], 3);
  EXPECT_EQ(stats["listening"], true);
  // This program's own counters: the four connections (each accepted before
  // the next registered device got its clock), one heartbeat each to register.
  EXPECT_EQ(stats["totals"]["connections"], 4);
  EXPECT_EQ(stats["totals"]["heartbeats"], 3);
  EXPECT_EQ(stats["totals"]["disconnections"], 0);
  EXPECT_TRUE(stats["started_at"].is_string());

  json all = Get("/v1/devices").Json();
  ASSERT_EQ(all["total"], 3);
  ASSERT_EQ(all["devices"].size(), 3u);
  EXPECT_EQ(all["devices"][0]["sn"], "A-1");
  EXPECT_EQ(all["devices"][1]["sn"], "A-1");
  EXPECT_EQ(all["devices"][2]["sn"], "B-1");
  EXPECT_EQ(all["devices"][0]["port"], a1.LocalPort());  // oldest first within one SN
  EXPECT_EQ(all["devices"][1]["port"], a2.LocalPort());
  EXPECT_EQ(all["devices"][0]["ip"], "127.0.0.1");
  EXPECT_TRUE(all["devices"][0]["registered_at"].is_string());
  EXPECT_EQ(all["devices"][0]["queued_bytes"], 0);

  struct Case {
    std::string query;
    unsigned status;
    int total, offset, shown;
  } cases[] = {
      {"?prefix=A", 200, 2, 0, 2}, {"?prefix=B-", 200, 1, 0, 1}, {"?prefix=C", 200, 0, 0, 0},
      {"?offset=1&limit=1", 200, 3, 1, 1}, {"?offset=9", 200, 3, 9, 0}, {"?limit=0", 200, 3, 0, 1},
      {"?limit=5000", 200, 3, 0, 3}, {"?limit=ten", 400, 0, 0, 0}, {"?offset=-1", 400, 0, 0, 0},
  };
  // Pages of one put together are the whole list, in the same order.
  json pages = json::array();
  for (int offset = 0; offset < 3; ++offset) {
    const json page = Get("/v1/devices?limit=1&offset=" + std::to_string(offset)).Json();
    for (const auto& d : page["devices"]) pages.push_back(d);
  }
  EXPECT_EQ(pages, all["devices"]);

  for (const auto& c : cases) {
    Reply r = Get("/v1/devices" + c.query);
    ASSERT_EQ(r.status, c.status) << c.query;
    if (c.status != 200) continue;
    json j = r.Json();
    EXPECT_EQ(j["total"], c.total) << c.query;
    EXPECT_EQ(j["offset"], c.offset) << c.query;
    EXPECT_EQ(j["devices"].size(), static_cast<std::size_t>(c.shown)) << c.query;
  }
}

TEST_F(AdminTest, OneDeviceByItsSnAsTheJsonShowsIt) {
  Init();
  FakeDevice d, odd;
  Register(d, Utf8ToGbkText("设备-7"));
  Register(odd, "X\xff");  // not GBK
  json one = Get("/v1/devices/%E8%AE%BE%E5%A4%87-7").Json();
  EXPECT_EQ(one["sn"], "设备-7");
  EXPECT_EQ(one["port"], d.LocalPort());
  json list = Get("/v1/devices?prefix=X").Json();
  ASSERT_EQ(list["devices"].size(), 1u);
  EXPECT_EQ(list["devices"][0]["sn"], "X\xEF\xBF\xBD");  // U+FFFD
  EXPECT_EQ(Get("/v1/devices/X%EF%BF%BD").Json()["port"], odd.LocalPort());  // found as the JSON shows it
  Reply missing = Get("/v1/devices/nobody");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.Json()["error"], "no such device");
}

TEST_F(AdminTest, CommandsAreTakenQueuedOrOffline) {
  Init();
  FakeDevice d;
  Register(d, "DEV-1");
  auto command = [&](const std::string& sn, const std::string& text) {
    return std::async(std::launch::async, [=, this] {
      return Change(http::verb::post, "/v1/devices/" + sn + "/commands", text);
    });
  };
  auto taken = command("DEV-1", "led on");
  ASSERT_TRUE(WaitUntil([&] { return Get("/v1/devices/DEV-1").Json()["queued_bytes"] == 7; }));
  ASSERT_TRUE(d.Send(Frame("-36DEV-1")));  // the heartbeat takes it
  EXPECT_EQ(d.ReadFrame(), "-37led on\n");
  Reply t = taken.get();
  EXPECT_EQ(t.status, 200u);
  EXPECT_EQ(WithoutId(t.body), R"({"status":"taken"})");

  Reply queued = command("DEV-1", "温度").get();  // no heartbeat within the wait
  EXPECT_EQ(queued.status, 202u);
  EXPECT_EQ(WithoutId(queued.body), R"({"status":"queued"})");
  ASSERT_TRUE(d.Send(Frame("-36DEV-1")));  // still queued, in GBK, for the next heartbeat
  EXPECT_EQ(d.ReadFrame(), "-37" + Utf8ToGbkText("温度") + "\n");

  Reply offline = command("NOBODY", "x").get();
  EXPECT_EQ(offline.status, 404u);
  EXPECT_EQ(WithoutId(offline.body), R"({"status":"offline"})");
  EXPECT_EQ(command("DEV-1", std::string(259, 'x')).get().status, 413u);
  EXPECT_EQ(command("DEV-1", std::string(258, 'x')).get().status, 202u);  // the longest text /api/cmd takes

  json totals = Get("/v1/stats").Json()["totals"];  // this program's own: every command above
  EXPECT_EQ(totals["commands_taken"], 1);
  EXPECT_EQ(totals["commands_queued"], 2);
  EXPECT_EQ(totals["commands_offline"], 1);
}

TEST_F(AdminTest, InformationRound) {
  Init();
  FakeDevice d, silent;
  Register(d, "DEV-2");
  Register(silent, "DEV-3");
  auto info = std::async(std::launch::async, [&] { return Change(http::verb::get, "/v1/devices/DEV-2/info"); });
  ASSERT_TRUE(WaitUntil([&] { return Get("/v1/devices/DEV-2").Json()["queued_bytes"] == 16; }));
  ASSERT_TRUE(d.Send(Frame("-36DEV-2")));
  EXPECT_EQ(d.ReadFrame(), "-37query dev_infos\n");
  ASSERT_TRUE(d.Send(Frame("-58DEV-2" + std::string(24 - 5, '\0') + EncodeDeviceInfo(SampleDeviceInfo()))));
  Reply r = info.get();
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.Json(), json({{"version", "01.02.03"}, {"ip", "192.168.1.20"}, {"mac", "12:AB:0C:00:FF:1FF"},
                            {"runtime", "2024-01-02 03:04:05"}}));
  Reply none = Change(http::verb::get, "/v1/devices/DEV-3/info");  // never heartbeats
  EXPECT_EQ(none.status, 504u);
  EXPECT_EQ(none.Json()["error"], "no answer");
  EXPECT_EQ(Change(http::verb::get, "/v1/devices/NOBODY/info").status, 404u);
}

TEST_F(AdminTest, ClosingOneDeviceTheButtonsAndTheLogTail) {
  Init();
  FakeDevice d, other;
  Register(d, "DEV-4");
  Register(other, "DEV-5");
  const std::string socket = std::to_string(Get("/v1/devices/DEV-4").Json()["socket"].get<int>());
  EXPECT_EQ(Change(http::verb::delete_, "/v1/devices/DEV-4").status, 204u);
  EXPECT_TRUE(d.WaitClosed());
  ASSERT_TRUE(lines_.WaitCount("OnOperatorClose-" + socket + ", SN=DEV-4", 1));
  EXPECT_EQ(Change(http::verb::delete_, "/v1/devices/DEV-4").status, 404u);
  EXPECT_EQ(lines_.Count("OnSocketDisconnect"), 0u);  // closed as the close-all button closes
  EXPECT_EQ(Get("/v1/stats").Json()["devices"], 1);

  EXPECT_EQ(Change(http::verb::delete_, "/v1/server/listen").status, 204u);
  EXPECT_EQ(Get("/v1/stats").Json()["listening"], false);
  EXPECT_EQ(Change(http::verb::post, "/v1/server/listen").status, 204u);
  EXPECT_EQ(Get("/v1/stats").Json()["listening"], true);
  EXPECT_EQ(Change(http::verb::post, "/v1/transfers/cancel").status, 204u);
  EXPECT_EQ(Change(http::verb::post, "/v1/server/close-all").status, 204u);
  EXPECT_TRUE(other.WaitClosed());
  ASSERT_TRUE(lines_.WaitCount(Utf8ToGbkText("关闭了所有的连接"), 1));
  EXPECT_EQ(Get("/v1/stats").Json()["totals"]["disconnections"], 2);  // this program's own

  json tail = Get("/v1/log?lines=2").Json();
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_NE(tail[1].get<std::string>().find("关闭了所有的连接"), std::string::npos);
  EXPECT_EQ(tail[1].get<std::string>().substr(4, 1), "-");  // with its time stamp
  EXPECT_EQ(Get("/v1/log?lines=many").status, 400u);
  EXPECT_GE(Get("/v1/log?lines=100000").Json().size(), 5u);
}

TEST_F(AdminTest, MetricsInThePrometheusFormat) {
  Init();
  FakeDevice d;
  Register(d, "DEV-6");
  auto taken = std::async(std::launch::async, [&] {
    return Change(http::verb::post, "/v1/devices/DEV-6/commands", "led on");
  });
  ASSERT_TRUE(WaitUntil([&] { return Get("/v1/devices/DEV-6").Json()["queued_bytes"] == 7; }));
  ASSERT_TRUE(d.Send(Frame("-36DEV-6")));
  ASSERT_EQ(taken.get().status, 200u);
  Reply m = Get("/metrics");
  ASSERT_EQ(m.status, 200u);
  EXPECT_EQ(m.contentType, "text/plain; version=0.0.4; charset=utf-8");
  for (const char* line : {"# TYPE velmo_devices gauge\nvelmo_devices 1\n",
                           "# TYPE velmo_command_wait_seconds histogram\n",
                           "velmo_command_wait_seconds_bucket{le=\"+Inf\"} ",
                           "velmo_http_requests_total{port=\"admin\",route=\"/v1/devices/{}/commands\"} ",
                           "velmo_disconnections_total{reason=\"operator\"} ", "\nprocess_resident_memory_bytes ",
                           "# TYPE velmo_commands_dropped_total counter\nvelmo_commands_dropped_total{reason=\"closed\"} 0\n"
                           "velmo_commands_dropped_total{reason=\"full\"} 0\n",
                           "\nprocess_open_fds "}) {
    EXPECT_NE(m.body.find(line), std::string::npos) << line;
  }
  auto value = [&](const std::string& sample) { return MetricValue(m.body, sample); };
  EXPECT_EQ(value("velmo_commands_total{result=\"taken\"}"), 1);  // this server's own counters: exact
  EXPECT_EQ(value("velmo_command_wait_seconds_count"), 1);
  EXPECT_EQ(value("velmo_command_wait_seconds_count"), value("velmo_command_wait_seconds_bucket{le=\"+Inf\"}"));
  EXPECT_GT(value("process_resident_memory_bytes"), 1e6);

  // A scraper's parser (tests/check_metrics.py, with Debian's python3-prometheus-client,
  // which the test script installs) finds nothing to complain about.
  const std::string file = "/tmp/velmo-metrics-" + std::to_string(getpid());
  std::ofstream(file) << m.body;
  const std::string command =
      "/usr/bin/python3 " VELMO_SOURCE_DIR "/tests/check_metrics.py " + file + " > " + file + ".out 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream report(file + ".out");
  std::string said((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
  std::remove(file.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    std::remove((file + ".out").c_str());
    GTEST_SKIP() << said;
  }
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "") << said;
  std::remove((file + ".out").c_str());
}

// Reads one server-sent event ("event: NAME\ndata: DATA\n\n"); {"", ""} on time-out.
std::pair<std::string, std::string> NextEvent(FakeDevice& client, std::chrono::milliseconds timeout = 3000ms) {
  std::string text = client.ReceiveUntil("\n\n", timeout);
  auto e = text.find("event: "), d = text.find("\ndata: ");
  if (e == std::string::npos || d == std::string::npos) return {"", ""};
  return {text.substr(e + 7, d - e - 7), text.substr(d + 7, text.size() - d - 9)};
}

// The next device event (log and stats events are skipped).
json NextDeviceEvent(FakeDevice& client) {
  for (int i = 0; i < 50; ++i) {
    auto [name, data] = NextEvent(client);
    if (name.empty()) return nullptr;
    if (name == "device") return json::parse(data);
  }
  return nullptr;
}

TEST_F(AdminTest, EventsFollowDevicesTheLogAndTheCounters) {
  Init();
  FakeDevice sse;
  ASSERT_TRUE(sse.Connect(admin_));
  ASSERT_TRUE(sse.Send("GET /v1/events HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::string head = sse.ReceiveUntil("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  auto first = NextEvent(sse);
  EXPECT_EQ(first.first, "stats");
  EXPECT_EQ(json::parse(first.second)["devices"], 0);

  FakeDevice d, other;
  ASSERT_TRUE(d.Connect(devices_));
  json connected = NextDeviceEvent(sse);
  EXPECT_EQ(connected["event"], "connected");
  EXPECT_EQ(connected["sn"], "");
  EXPECT_EQ(connected["port"], d.LocalPort());
  EXPECT_FALSE(connected.contains("reason"));
  ASSERT_TRUE(d.Send(Frame("-36DEV-8")));
  json registered = NextDeviceEvent(sse);
  EXPECT_EQ(registered["event"], "registered");
  EXPECT_EQ(registered["sn"], "DEV-8");
  EXPECT_EQ(registered["socket"], connected["socket"]);
  d.Close();
  json gone = NextDeviceEvent(sse);
  EXPECT_EQ(gone["event"], "disconnected");
  EXPECT_EQ(gone["reason"], 0);

  Register(other, "DEV-9");
  EXPECT_EQ(NextDeviceEvent(sse)["event"], "connected");
  EXPECT_EQ(NextDeviceEvent(sse)["event"], "registered");
  EXPECT_EQ(Change(http::verb::delete_, "/v1/devices/DEV-9").status, 204u);
  json closed = NextDeviceEvent(sse);
  EXPECT_EQ(closed["event"], "disconnected");
  EXPECT_EQ(closed["sn"], "DEV-9");
  EXPECT_EQ(closed["reason"], "operator");

  // Log lines and a stats event a second come along.
  int logs = 0, stats = 0;
  auto start = std::chrono::steady_clock::now();
  while (stats < 2 && std::chrono::steady_clock::now() - start < 5s) {
    auto [name, data] = NextEvent(sse);
    if (name == "log") {
      ++logs;
      EXPECT_TRUE(json::parse(data)["line"].is_string());
    }
    stats += name == "stats";
  }
  EXPECT_GE(logs, 1);
  EXPECT_EQ(stats, 2);
}

}  // namespace
}  // namespace velmo::test

namespace velmo::test {
namespace {

TEST_F(AdminTest, TheDesignedApiAnswersByteForByteWhileTheManagementPortIsBusy) {
  Init("", [](AppOptions& o) { o.deviceWait = 5s; });
  FakeDevice d, sse;
  Register(d, "DEV-A");
  ASSERT_TRUE(sse.Connect(admin_));  // a subscriber and a poller keep the management port busy
  ASSERT_TRUE(sse.Send("GET /v1/events HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_FALSE(sse.ReceiveUntil("\r\n\r\n").empty());
  std::atomic<bool> stop{false};
  std::atomic<int> polled{0};
  auto poller = std::async(std::launch::async, [&] {
    int polls = 0;
    for (; !stop; ++polls) {
      Get(polls % 2 ? "/metrics" : "/v1/devices?limit=1000");
      polled = polls + 1;
    }
    return polls;
  });
  struct StopOnExit {  // a failed ASSERT must not leave the poller running
    std::atomic<bool>& stop;
    ~StopOnExit() { stop = true; }
  } stopOnExit{stop};

  // Written out independently of the server's code.
  auto chunked = [](const std::string& text) {
    char size[16];
    std::snprintf(size, sizeof size, "%zX", text.size());
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + text +
           "\r\n0\r\n\r\n";
  };
  const std::uint16_t api = velmo_->HttpPort();
  FakeDevice client;
  ASSERT_TRUE(client.Connect(api));
  ASSERT_TRUE(client.Send("POST /api/cmd HTTP/1.1\r\nSN: NOBODY\r\nContent-Length: 6\r\n\r\nled on"));
  EXPECT_EQ(client.ReceiveUntil("\r\n0\r\n\r\n"), chunked("{ \"device_online_status\": 0 }"));
  ASSERT_TRUE(client.Send("GET /api/hello HTTP/1.1\r\nSN: 1\r\n\r\n"));
  EXPECT_EQ(client.ReceiveUntil("\r\n0\r\n\r\n"), chunked("welcome to tarnel"));
  ASSERT_TRUE(client.Send("POST /api/cmd HTTP/1.1\r\nSN: DEV-A\r\nContent-Length: 6\r\n\r\nled on"));
  ASSERT_TRUE(WaitUntil([&] { return Get("/v1/devices/DEV-A").Json()["queued_bytes"] == 7; }));
  ASSERT_TRUE(d.Send(Frame("-36DEV-A")));  // the heartbeat takes it
  EXPECT_EQ(d.ReadFrame(), "-37led on\n");
  EXPECT_EQ(client.ReceiveUntil("\r\n0\r\n\r\n"), chunked("{ \"device_online_status\": 1 }"));
  // The poller answered while the API did (on a slow machine its first
  // request may still be on its way when the API is done).
  EXPECT_TRUE(WaitUntil([&] { return polled > 0; }));
  stop = true;
  EXPECT_GT(poller.get(), 0);
}

}  // namespace
}  // namespace velmo::test

namespace velmo::test {
namespace {

TEST_F(AdminTest, EverySubscriberGetsEachEventAndTheLastToGoEndsTheSubscription) {
  Init();
  ASSERT_FALSE(velmo_->Server()->Events().HasSubscribers());
  std::vector<std::unique_ptr<FakeDevice>> subscribers;
  for (int i = 0; i < 3; ++i) {
    subscribers.push_back(std::make_unique<FakeDevice>());
    ASSERT_TRUE(subscribers.back()->Connect(admin_));
    ASSERT_TRUE(subscribers.back()->Send("GET /v1/events HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_FALSE(subscribers.back()->ReceiveUntil("\r\n\r\n").empty());
    EXPECT_EQ(NextEvent(*subscribers.back()).first, "stats");  // each starts with the counters
  }
  ASSERT_TRUE(WaitUntil([this] { return velmo_->Server()->Events().HasSubscribers(); }));
  FakeDevice d;
  Register(d, "FAN-1");
  for (auto& s : subscribers) {
    json connected = NextDeviceEvent(*s);
    EXPECT_EQ(connected["event"], "connected");
    json registered = NextDeviceEvent(*s);
    EXPECT_EQ(registered["event"], "registered");
    EXPECT_EQ(registered["sn"], "FAN-1");
  }
  subscribers.clear();  // the clients go: nobody listens to the fleet any more
  EXPECT_TRUE(WaitUntil([this] { return !velmo_->Server()->Events().HasSubscribers(); }));
}

// Connects `client` from the loopback address `source` (127.0.0.2 is this
// machine too) to 127.0.0.1:`port`.
bool ConnectFrom(FakeDevice& client, const char* source, std::uint16_t port) {
  client.Open();
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  if (bind(client.Fd(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return false;
  return client.ConnectOpened(port);
}

// The status line of the answer to a GET of `target` with the token, from `source`.
std::string StatusFrom(const char* source, std::uint16_t port, const std::string& target) {
  FakeDevice client;
  if (!ConnectFrom(client, source, port)) return "<refused>";
  client.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nAuthorization: Bearer secret\r\n\r\n");
  std::string head = client.ReceiveUntil("\r\n\r\n");
  return head.substr(0, head.find("\r\n"));
}

TEST_F(AdminTest, OneClientAddressCannotTakeEveryConnection) {
  Init("secret", [](AppOptions& o) { o.adminMaxPerClient = 3; });
  std::vector<std::unique_ptr<FakeDevice>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<FakeDevice>());
    ASSERT_TRUE(ConnectFrom(*held.back(), "127.0.0.1", admin_));
  }
  FakeDevice fourth;
  ASSERT_TRUE(ConnectFrom(fourth, "127.0.0.1", admin_));
  EXPECT_TRUE(fourth.WaitClosed());  // over its address's cap: closed at once, unanswered
  // A token holder from another address gets in.
  EXPECT_EQ(StatusFrom("127.0.0.2", admin_, "/v1/stats"), "HTTP/1.1 200 OK");
  // The held connections are still served...
  ASSERT_TRUE(held[0]->Send("GET /v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer secret\r\n\r\n"));
  EXPECT_EQ(held[0]->ReceiveUntil("\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // ...and once one closes, its address has room again.
  held[2]->Close();
  EXPECT_TRUE(WaitUntil([&] { return StatusFrom("127.0.0.1", admin_, "/v1/stats") == "HTTP/1.1 200 OK"; }));
}

TEST_F(AdminTest, AHeadMustArriveWithinTheHeadTimeout) {
  Init("", [](AppOptions& o) { o.adminHeadTimeout = 300ms; });
  // A whole head: its body may take the rest of the request time-out (15 s).
  FakeDevice slowBody;
  ASSERT_TRUE(slowBody.Connect(admin_));
  ASSERT_TRUE(slowBody.Send("POST /v1/nothing HTTP/1.1\r\nHost: localhost\r\nX-Velmo-Request: 1\r\n"
                            "Content-Length: 2\r\n\r\n{"));
  // A head that does not come whole is closed after the head time-out, far
  // short of the request time-out.
  FakeDevice slowHead;
  ASSERT_TRUE(slowHead.Connect(admin_));
  ASSERT_TRUE(slowHead.Send("GET /v1/stats HTTP/1.1\r\nHost: local"));
  EXPECT_TRUE(slowHead.WaitClosed(5000ms));
  FakeDevice silent;  // an idle connection waits for a head too
  ASSERT_TRUE(silent.Connect(admin_));
  EXPECT_TRUE(silent.WaitClosed(5000ms));
  ASSERT_TRUE(slowBody.Send("}"));
  EXPECT_EQ(slowBody.ReceiveUntil("\r\n\r\n").rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
}

// A directory of its own for the test's certificates, removed at the end.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/velmo-tls-XXXXXX";
    path_ = mkdtemp(pattern) ? pattern : "";
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Makes a self-signed certificate for 127.0.0.1 (`cert`) and its key (`key`)
// with the openssl command. False when it could not.
bool MakeCertificate(const std::string& cert, const std::string& key) {
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The SHA-256 of a certificate, in hex.
std::string Fingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!certificate || X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return "";
  std::string hex;
  char byte[3];
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

std::string FileFingerprint(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return "";
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  std::string hex = Fingerprint(certificate);
  X509_free(certificate);
  return hex;
}

// An HTTPS client on 127.0.0.1, each step bounded by a time-out.
class TlsClient {
 public:
  // `caFile`: the server must present a certificate for 127.0.0.1 that it
  // signed; "": anything is accepted.
  explicit TlsClient(const std::string& caFile) {
    // On the stream: it took the context's settings as it was made.
    if (caFile.empty()) {
      stream_.set_verify_mode(boost::asio::ssl::verify_none);
    } else {
      context_.load_verify_file(caFile);
      stream_.set_verify_mode(boost::asio::ssl::verify_peer);
      // Asio's host name check alone would pass a leaf whose signature failed.
      stream_.set_verify_callback([](bool preverified, boost::asio::ssl::verify_context& ctx) {
        return preverified && boost::asio::ssl::host_name_verification("127.0.0.1")(preverified, ctx);
      });
    }
  }
  // Connects and shakes hands; false when either fails.
  bool Connect(std::uint16_t port) {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return false;
    beast::get_lowest_layer(stream_).expires_after(5s);
    stream_.async_handshake(boost::asio::ssl::stream_base::client, [&](beast::error_code e) { ec = e; });
    Run();
    return !ec;
  }
  bool Send(const std::string& bytes) {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).expires_after(5s);
    boost::asio::async_write(stream_, boost::asio::buffer(bytes), [&](beast::error_code e, std::size_t) { ec = e; });
    Run();
    return !ec;
  }
  // What arrived up to and including `suffix`; what came before the
  // connection closed or `timeout` passed, without it.
  std::string ReceiveUntil(const std::string& suffix, std::chrono::milliseconds timeout = 5000ms) {
    beast::get_lowest_layer(stream_).expires_after(timeout);
    while (received_.find(suffix) == std::string::npos && ReadMore()) {
    }
    const auto at = received_.find(suffix);
    return Take(at == std::string::npos ? received_.size() : at + suffix.size());
  }
  // `n` bytes, or fewer when the connection closed or `timeout` passed.
  std::string Receive(std::size_t n, std::chrono::milliseconds timeout = 5000ms) {
    beast::get_lowest_layer(stream_).expires_after(timeout);
    while (received_.size() < n && ReadMore()) {
    }
    return Take(std::min(n, received_.size()));
  }
  // The whole answer to a GET of `target` with the token: head and body.
  std::pair<std::string, std::string> Get(const std::string& target) {
    Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer secret\r\n\r\n");
    std::string head = ReceiveUntil("\r\n\r\n");
    const auto length = head.find("Content-Length: ");
    if (length == std::string::npos) return {head, ""};
    return {head, Receive(std::stoul(head.substr(length + 16)))};
  }
  // The SHA-256 of the certificate the server presented.
  std::string ServerFingerprint() {
    X509* certificate = SSL_get_peer_certificate(stream_.native_handle());
    std::string hex = Fingerprint(certificate);
    X509_free(certificate);
    return hex;
  }

 private:
  void Run() {
    io_.restart();
    io_.run();
  }
  // One read into received_; false when the connection closed or timed out.
  bool ReadMore() {
    char buffer[4096];
    beast::error_code ec;
    std::size_t n = 0;
    stream_.async_read_some(boost::asio::buffer(buffer), [&](beast::error_code e, std::size_t got) {
      ec = e;
      n = got;
    });
    Run();
    received_.append(buffer, n);
    return !ec;
  }
  std::string Take(std::size_t n) {
    std::string text = received_.substr(0, n);
    received_.erase(0, n);
    return text;
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context context_{boost::asio::ssl::context::tls_client};
  beast::ssl_stream<beast::tcp_stream> stream_{io_, context_};
  std::string received_;
};

class AdminTlsTest : public AdminTest {
 protected:
  void SetUp() override { ASSERT_TRUE(MakeCertificate(cert_, key_)) << "the openssl command is needed"; }
  void InitTls(std::chrono::milliseconds headTimeout = 10000ms) {
    Init("secret", [&](AppOptions& o) {
      o.adminTlsCert = cert_;
      o.adminTlsKey = key_;
      o.adminHeadTimeout = headTimeout;
      std::string error;
      EXPECT_TRUE(PrepareAdminTls(&o, &error)) << error;
    });
  }

  TempDir dir_;
  const std::string cert_ = dir_.File("cert.pem"), key_ = dir_.File("key.pem");
};

TEST_F(AdminTlsTest, TheManagementPortSpeaksHttpsOnly) {
  InitTls(2000ms);
  TlsClient client(cert_);
  ASSERT_TRUE(client.Connect(admin_));
  auto [head, body] = client.Get("/console.js");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: application/javascript; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(body, EmbeddedConsoleFile("console.js"));
  auto [statsHead, stats] = client.Get("/v1/stats");  // the same connection, kept alive
  EXPECT_EQ(statsHead.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << statsHead;
  EXPECT_EQ(json::parse(stats, nullptr, false)["devices"], 0);

  // Plain HTTP on the TLS port: no HTTP answer, the connection is closed.
  FakeDevice plain;
  ASSERT_TRUE(plain.Connect(admin_));
  ASSERT_TRUE(plain.Send("GET /v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer secret\r\n\r\n"));
  std::string answer = plain.Receive(5);
  EXPECT_NE(answer.rfind("HTTP", 0), 0u);
  EXPECT_TRUE(plain.WaitClosed());
  // A client that never shakes hands is closed after the head time-out.
  FakeDevice mute;
  ASSERT_TRUE(mute.Connect(admin_));
  EXPECT_TRUE(mute.WaitClosed(8000ms));
  // A client that trusts another certificate does not get in.
  TempDir other;
  ASSERT_TRUE(MakeCertificate(other.File("cert.pem"), other.File("key.pem")));
  TlsClient stranger(other.File("cert.pem"));
  EXPECT_FALSE(stranger.Connect(admin_));
}

TEST_F(AdminTlsTest, EventStreamsWorkOverTls) {
  InitTls();
  TlsClient sse(cert_);
  ASSERT_TRUE(sse.Connect(admin_));
  ASSERT_TRUE(sse.Send("GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer secret\r\n\r\n"));
  std::string head = sse.ReceiveUntil("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_EQ(sse.ReceiveUntil("\n\n").rfind("event: stats\n", 0), 0u);
  FakeDevice d;
  ASSERT_TRUE(d.Connect(devices_));
  ASSERT_TRUE(d.Send(Frame("-36DEV-TLS")));
  bool registered = false;
  for (int i = 0; i < 50 && !registered; ++i) {
    std::string event = sse.ReceiveUntil("\n\n");
    if (event.empty()) break;
    registered = event.rfind("event: device\n", 0) == 0 && event.find("\"registered\"") != std::string::npos &&
                 event.find("DEV-TLS") != std::string::npos;
  }
  EXPECT_TRUE(registered);
}

TEST_F(AdminTlsTest, ReloadTakesARenewedCertificateAndKeepsTheOldOneWhenItFails) {
  InitTls();
  const std::string first = FileFingerprint(cert_);
  ASSERT_FALSE(first.empty());
  TlsClient before(cert_);
  ASSERT_TRUE(before.Connect(admin_));
  EXPECT_EQ(before.ServerFingerprint(), first);

  // Renewed files in place: new connections get the new certificate.
  ASSERT_TRUE(MakeCertificate(cert_, key_));
  const std::string second = FileFingerprint(cert_);
  ASSERT_NE(second, first);
  window_.Call([&] { velmo_->Reload(); });
  EXPECT_TRUE(lines_.WaitCount("Admin TLS reloaded: " + cert_, 1));
  TlsClient after(cert_);
  ASSERT_TRUE(after.Connect(admin_));
  EXPECT_EQ(after.ServerFingerprint(), second);
  // The connection opened before keeps working with the old one.
  EXPECT_EQ(before.Get("/v1/stats").first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

  // A renewal that cannot be loaded (a key that does not match) changes nothing.
  TempDir other;
  ASSERT_TRUE(MakeCertificate(other.File("cert.pem"), other.File("key.pem")));
  std::filesystem::copy_file(other.File("key.pem"), key_, std::filesystem::copy_options::overwrite_existing);
  window_.Call([&] { velmo_->Reload(); });
  EXPECT_TRUE(lines_.WaitCount("Admin TLS reload failed, the certificate loaded before stays: ", 1));
  TlsClient still(cert_);
  ASSERT_TRUE(still.Connect(admin_));
  EXPECT_EQ(still.ServerFingerprint(), second);
}

TEST(AdminTlsOptions, BothFilesOrNeither) {
  TempDir dir;
  ASSERT_TRUE(MakeCertificate(dir.File("c.pem"), dir.File("k.pem")));
  struct Case {
    std::string cert, key;
    bool cluster;
    std::string error;  // "" : accepted
  };
  const Case cases[] = {
      {"", "", false, ""},
      {dir.File("c.pem"), dir.File("k.pem"), false, ""},
      {dir.File("c.pem"), "", false, "--admin-tls-cert and --admin-tls-key go together: give both or neither"},
      {"", dir.File("k.pem"), false, "--admin-tls-cert and --admin-tls-key go together: give both or neither"},
      {dir.File("none.pem"), dir.File("k.pem"), false,
       "management port TLS: certificate " + dir.File("none.pem") + ": No such file or directory"},
      {dir.File("k.pem"), dir.File("k.pem"), false,
       "management port TLS: certificate " + dir.File("k.pem") + ": not a usable PEM certificate"},
      {dir.File("c.pem"), dir.File("c.pem"), false,
       "management port TLS: private key " + dir.File("c.pem") + ": not a usable PEM private key"},
      {dir.File("c.pem"), dir.File("k.pem"), true, ""},  // the nodes meet on the cluster port instead
  };
  for (const Case& c : cases) {
    AppOptions o;
    o.db = "off";  // no inventory file beside the test binary
    o.adminTlsCert = c.cert;
    o.adminTlsKey = c.key;
    o.cluster.enabled = c.cluster;
    std::string error;
    const bool ok = PrepareAdminTls(&o, &error);
    EXPECT_EQ(ok, c.error.empty()) << c.cert << " " << c.key;
    EXPECT_EQ(o.adminTls != nullptr, ok && !c.cert.empty());
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
  }
}

}  // namespace
}  // namespace velmo::test

namespace velmo::test {
namespace {

// Asks for /v1/events on `client`: the status, and the JSON body of a refusal.
std::pair<unsigned, std::string> AskForEvents(FakeDevice& client) {
  if (!client.Send("GET /v1/events HTTP/1.1\r\nHost: localhost\r\n\r\n")) return {0, ""};
  const std::string head = client.ReceiveUntil("\r\n\r\n");
  if (head.size() < 12) return {0, head};
  const unsigned status = static_cast<unsigned>(std::stoi(head.substr(9, 3)));
  return {status, status == 200 ? "" : client.ReceiveUntil("}")};
}

TEST_F(AdminTest, EventStreamsHaveABudgetInAllAndPerAddressWhileRequestsAreAnswered) {
  Init("", [](AppOptions& o) {
    o.adminStreams.maxStreams = 3;
    o.adminStreams.maxStreamsPerClient = 2;
  });
  const std::string fromThisAddress = R"({"error":"too many event streams from this address"})";
  const std::string inAll = R"({"error":"too many event streams"})";
  struct Step {
    const char* from;
    unsigned status;
    std::string refusal;
  } steps[] = {
      {"127.0.0.1", 200, ""},
      {"127.0.0.1", 200, ""},
      {"127.0.0.1", 503, fromThisAddress},  // the address has its two
      {"127.0.0.2", 200, ""},               // another address still gets one
      {"127.0.0.2", 503, inAll},            // three in all
      {"127.0.0.1", 503, inAll},
  };
  std::vector<std::unique_ptr<FakeDevice>> clients;
  for (const Step& step : steps) {
    clients.push_back(std::make_unique<FakeDevice>());
    ASSERT_TRUE(ConnectFrom(*clients.back(), step.from, admin_)) << step.from;
    const auto [status, refusal] = AskForEvents(*clients.back());
    EXPECT_EQ(status, step.status) << "stream " << clients.size() << " from " << step.from;
    EXPECT_EQ(refusal, step.refusal) << "stream " << clients.size() << " from " << step.from;
    if (status == 503) {
      EXPECT_TRUE(clients.back()->WaitClosed());  // a refused stream frees its connection
    }
  }
  EXPECT_EQ(velmo_->Admin()->OpenStreams().size(), 3u);
  // Every stream taken: the other requests are answered as ever.
  EXPECT_EQ(Get("/v1/stats").status, 200u);
  EXPECT_EQ(Get("/metrics").status, 200u);
  // A stream that ends gives its place back, to its address.
  clients[0]->Close();
  ASSERT_TRUE(WaitUntil([&] { return velmo_->Admin()->OpenStreams().size() == 2; }));
  FakeDevice again;
  ASSERT_TRUE(ConnectFrom(again, "127.0.0.1", admin_));
  EXPECT_EQ(AskForEvents(again).first, 200u);
  EXPECT_EQ(NextEvent(again).first, "stats");  // a stream like the others
}

TEST_F(AdminTest, AStreamThatNeverReadsHoldsAtMostItsByteBound) {
  Init();
  ASSERT_EQ(velmo_->Admin()->StreamLimits().maxQueuedBytes, 1024u * 1024u);
  FakeDevice sse;
  sse.Open();
  const int small = 4096;  // the kernel holds little for it: the queue fills soon
  ASSERT_EQ(setsockopt(sse.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_TRUE(sse.ConnectOpened(admin_));
  ASSERT_TRUE(sse.Send("GET /v1/events HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return velmo_->Admin()->OpenStreams().size() == 1; }));
  const auto stream = velmo_->Admin()->OpenStreams().front();

  // A device sends 10 KB data lines of control bytes: each is logged, and
  // each log event is about 60 KB of JSON (\u0001 for every byte).
  FakeDevice d;
  Register(d, "NOISY-1");
  const std::string line = Frame(std::string(10 * 1024, '\x01'));
  const std::size_t bound = 1024 * 1024, event = 60 * 1024;
  int sent = 0;
  for (; sent < 3000 && stream->PeakQueuedBytes() + event <= bound; ++sent) {
    ASSERT_TRUE(d.Send(line));
    ASSERT_LE(stream->QueuedBytes(), bound);
    if (sent % 50 == 49) {  // a round trip now and then: the sender keeps pace with the server
      ASSERT_TRUE(d.Send(Frame("-88")));  // the device list: always answered
      ASSERT_FALSE(d.ReadFrame().empty());
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return stream->PeakQueuedBytes() + event > bound; })) << sent << " lines sent";
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(d.Send(line));  // past the bound: dropped
  ASSERT_TRUE(d.Send(Frame("-88")));
  ASSERT_FALSE(d.ReadFrame().empty());  // the device was handled meanwhile
  EXPECT_LE(stream->QueuedBytes(), bound);
  EXPECT_LE(stream->PeakQueuedBytes(), bound);

  // The client reads at last: what was dropped is said.
  std::string got;
  char buffer[65536];
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (got.find("event: dropped\ndata: {\"dropped\":") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{sse.Fd(), POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = recv(sse.Fd(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
    if (got.size() > 4 * event) got.erase(0, got.size() - 4 * event);  // only the end matters
  }
  EXPECT_NE(got.find("event: dropped\ndata: {\"dropped\":"), std::string::npos);
  EXPECT_LE(stream->PeakQueuedBytes(), bound);
}

// One raw request on its own connection: the head of the answer.
std::string RawHead(std::uint16_t port, const std::string& request) {
  FakeDevice client;
  if (!client.Connect(port) || !client.Send(request)) return "";
  return client.ReceiveUntil("\r\n\r\n");
}

TEST_F(AdminTest, DeviceInformationNeedsTheHeaderWithoutAToken) {
  Init();
  FakeDevice d;
  Register(d, "INFO-1");
  // A page elsewhere cannot make the browser ask the device (an <img>, a HEAD).
  for (const char* method : {"GET", "HEAD"}) {
    const std::string head =
        RawHead(admin_, std::string(method) + " /v1/devices/INFO-1/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << method << ": " << head;
  }
  Reply refused = Request(admin_, http::verb::get, "/v1/devices/INFO-1/info");
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, R"({"error":"missing X-Velmo-Request header"})");
  EXPECT_EQ(Get("/v1/devices/INFO-1").Json()["queued_bytes"], 0);  // nothing was asked of the device
  // With the header the device is asked and its answer comes back.
  auto info = std::async(std::launch::async, [&] { return Change(http::verb::get, "/v1/devices/INFO-1/info"); });
  ASSERT_TRUE(WaitUntil([&] { return Get("/v1/devices/INFO-1").Json()["queued_bytes"] == 16; }));
  ASSERT_TRUE(d.Send(Frame("-36INFO-1")));
  EXPECT_EQ(d.ReadFrame(), "-37query dev_infos\n");
  ASSERT_TRUE(d.Send(Frame("-58INFO-1" + std::string(24 - 6, '\0') + EncodeDeviceInfo(SampleDeviceInfo()))));
  Reply r = info.get();
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.Json()["version"], "01.02.03");
}

TEST_F(AdminTest, WithATokenTheTokenIsEnoughAndA401NamesItsScheme) {
  Init("s3cret");
  EXPECT_EQ(Request(admin_, http::verb::get, "/v1/devices/NOBODY/info", {"Authorization: Bearer s3cret"}).status,
            404u);  // past the access check: no such device
  FakeDevice raw;
  ASSERT_TRUE(raw.Connect(admin_));
  ASSERT_TRUE(raw.Send("GET /v1/devices/NOBODY/info HTTP/1.1\r\nHost: localhost\r\nX-Velmo-Request: 1\r\n\r\n"));
  const std::string head = raw.ReceiveUntil("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << head;
  const auto at = head.find("\r\nWWW-Authenticate: Bearer\r\n");
  EXPECT_NE(at, std::string::npos) << head;
  EXPECT_EQ(head.find("WWW-Authenticate", at + 2 + 16), std::string::npos) << head;  // once
  EXPECT_EQ(raw.Receive(24), R"({"error":"unauthorized"})");
  // The same for a HEAD, and for the other routes.
  for (const char* request : {"HEAD /v1/stats HTTP/1.1\r\nHost: localhost\r\n\r\n",
                              "POST /v1/server/close-all HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n"}) {
    const std::string h = RawHead(admin_, request);
    EXPECT_EQ(h.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << h;
    EXPECT_NE(h.find("\r\nWWW-Authenticate: Bearer\r\n"), std::string::npos) << h;
  }
}

TEST_F(AdminTest, OtherRefusalsNameNoScheme) {
  Init();
  for (const char* request : {"GET /v1/stats HTTP/1.1\r\nHost: velmo.example\r\n\r\n",
                              "GET /v1/nothing HTTP/1.1\r\nHost: localhost\r\n\r\n"}) {
    const std::string h = RawHead(admin_, request);
    EXPECT_EQ(h.find("WWW-Authenticate"), std::string::npos) << h;
    EXPECT_EQ(h.rfind("HTTP/1.1 4", 0), 0u) << h;
  }
}

}  // namespace
}  // namespace velmo::test

namespace velmo::test {
namespace {

// Text a peer sends to forge a log line of its own, and to clear a terminal.
const std::string kForgery = "\n2026-12-11 09:00:00\xEF\xBC\x9A OnOperatorClose-99, SN=FORGED\x1B[2J";

TEST_F(AdminTest, ForgedLinesStayOneLineOnEverySink) {
  char path[] = "/tmp/velmo-forged-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::FILE* console = std::tmpfile();
  ASSERT_NE(console, nullptr);
  log_.SetConsole(console);
  std::string error;
  ASSERT_TRUE(log_.OpenFile(path, &error)) << error;
  Init();
  FakeDevice sse;
  ASSERT_TRUE(sse.Connect(admin_));
  ASSERT_TRUE(sse.Send("GET /v1/events HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_EQ(NextEvent(sse).first, "stats");

  // A device's data, its bytes taken as GBK, and an /api/cmd body, in UTF-8
  // and converted to GBK: the full-width colon is A3 BA in both lines.
  FakeDevice d;
  ASSERT_TRUE(d.Connect(devices_));
  ASSERT_TRUE(d.Send(Frame("123" + Utf8ToGbkText(kForgery))));
  FakeDevice api(velmo_->HttpPort());
  ASSERT_TRUE(api.Send("POST /api/cmd HTTP/1.1\r\nSN: NO-SUCH-DEVICE\r\nContent-Length: " +
                       std::to_string(kForgery.size()) + "\r\n\r\n" + kForgery));
  api.ReceiveUntil("0\r\n\r\n");
  const std::string shown = "\\n2026-12-11 09:00:00\xA3\xBA OnOperatorClose-99, SN=FORGED\\x1B[2J";
  const std::vector<std::string> expected = {"123" + shown, "Http Recv:body  = " + shown};
  ASSERT_TRUE(lines_.WaitCount("Http Recv:result:", 1));
  ASSERT_TRUE(lines_.WaitCount("123", 1));

  // The window's sink (the listener): each exactly as expected.
  for (const auto& line : expected) EXPECT_EQ(lines_.Count(line), 1u) << line;
  EXPECT_EQ(lines_.Count("2026-12-11"), 0u);  // no line of the peer's making

  // /v1/log, in UTF-8, with the stamp.
  auto utf8 = [](const std::string& gbkMessage) { return GbkToUtf8(gbkMessage); };
  std::vector<std::string> tail;
  for (const auto& l : Get("/v1/log?lines=1000").Json()) tail.push_back(l.get<std::string>().substr(23));
  for (const auto& line : expected) EXPECT_EQ(std::count(tail.begin(), tail.end(), utf8(line)), 1) << line;

  // The event stream's log events.
  std::vector<std::string> streamed;
  for (int i = 0; i < 100 && streamed.size() < 2; ++i) {
    auto [name, data] = NextEvent(sse);
    if (name.empty()) break;
    if (name != "log") continue;
    const std::string line = json::parse(data)["line"].get<std::string>().substr(23);
    if (line.find("FORGED") != std::string::npos) streamed.push_back(line);
  }
  // The device's line and the API's come from two threads: in either order.
  std::sort(streamed.begin(), streamed.end());
  std::vector<std::string> wanted = {utf8(expected[0]), utf8(expected[1])};
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(streamed, wanted);

  // Standard output and --log-file: every line begins with a stamp, and the
  // two stand whole, each on its own line.
  window_.Call([&] { log_.Drain(); });
  std::ifstream file(path, std::ios::binary);
  std::stringstream fileText;
  fileText << file.rdbuf();
  std::rewind(console);
  std::string consoleText;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, console)) > 0;) consoleText.append(buf, n);
  for (const std::string& all : {consoleText, fileText.str()}) {
    std::istringstream in(all);
    std::vector<std::string> messages;
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\xEF\xBC\x9A )"))) << line;
      if (line.size() >= 23) messages.push_back(line.substr(23));
    }
    for (const auto& line : expected) EXPECT_EQ(std::count(messages.begin(), messages.end(), utf8(line)), 1) << all;
  }
  window_.Call([&] { velmo_.reset(); });
  log_.SetConsole(nullptr);
  std::fclose(console);
  unlink(path);
}

}  // namespace
}  // namespace velmo::test
