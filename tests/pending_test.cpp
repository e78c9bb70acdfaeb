// Commands that wait for their device, over the program's real ports: ids
// and records of every command, a lifetime (ttl) that keeps a command for the
// device's next connection (also across a restart), expiry, several pending
// texts in one heartbeat reply, GET /v1/commands/{id}, the bulk route, the
// command events and the metrics.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>

#include "platform/TextCodec.h"
#include "tests/AdminFixture.h"
#include "tests/ServerFixture.h"

namespace velmo::test {
namespace {

class PendingTest : public AdminTest {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/velmo-pending-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    AdminTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  void Start() {
    Init("", [this](AppOptions& o) { o.db = dir_ + "/velmo.db"; });
  }
  // Stops the program and starts it again on the same store.
  void Restart() {
    window_.Call([&] { velmo_.reset(); });
    Start();
  }
  Reply Command(const std::string& sn, const std::string& text, const std::string& query = "") {
    return Change(http::verb::post, "/v1/devices/" + sn + "/commands" + query, text);
  }
  // Waits until GET /v1/commands/{id} tells `status`; returns the last answer.
  json WaitStatus(const std::string& id, const std::string& status) {
    json last;
    WaitUntil([&] {
      last = Get("/v1/commands/" + id).Json();
      return last.is_object() && last.value("status", "") == status;
    });
    return last;
  }
  // The rows of `commands` as "source outcome" lines, oldest first (the
  // program must have stopped, or at least committed them).
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((dir_ + "/velmo.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return rows;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT source, outcome FROM commands ORDER BY rowid", -1, &s, nullptr);
    while (s && sqlite3_step(s) == SQLITE_ROW) {
      rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) + " " +
                     reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
  }

  std::string dir_;
};

const std::regex kId("[0-9a-f]{16}");

TEST_F(PendingTest, AnOfflineDeviceGetsItsCommandWithTheFirstHeartbeatOfItsNextConnection) {
  Start();
  Reply accepted = Command("DEV-P1", "led on", "?ttl=600");
  ASSERT_EQ(accepted.status, 202u) << accepted.body;
  json a = accepted.Json();
  EXPECT_EQ(a["status"], "pending");
  const std::string id = a["id"];
  EXPECT_TRUE(std::regex_match(id, kId)) << id;
  EXPECT_TRUE(a["expires_at"].is_string());
  json pending = Get("/v1/commands/" + id).Json();
  EXPECT_EQ(pending["status"], "pending");
  EXPECT_EQ(pending["sn"], "DEV-P1");
  EXPECT_EQ(pending["text"], "led on");
  EXPECT_EQ(pending["source"], "admin");
  EXPECT_EQ(pending["expires_at"], a["expires_at"]);
  EXPECT_FALSE(pending.contains("delivered_at"));

  FakeDevice d;
  ASSERT_TRUE(d.Connect(devices_));
  ASSERT_TRUE(d.Send(Frame("-36DEV-P1")));
  EXPECT_EQ(d.ReadFrame(), "-37led on\n");  // instead of the clock
  json delivered = WaitStatus(id, "delivered");
  EXPECT_EQ(delivered["status"], "delivered");
  EXPECT_TRUE(delivered["delivered_at"].is_string());
  ASSERT_TRUE(d.Send(Frame("-36DEV-P1")));
  // Once: the next heartbeat gets the clock that the first one's reply
  // stood in for, not the text again.
  EXPECT_EQ(d.ReadFrame().rfind("-37Set time ", 0), 0u);
  d.Close();

  // Nor does the device's next connection.
  FakeDevice again;
  ASSERT_TRUE(again.Connect(devices_));
  ASSERT_TRUE(again.Send(Frame("-36DEV-P1")));
  EXPECT_EQ(again.ReadFrame().rfind("-37Set time ", 0), 0u);
}

TEST_F(PendingTest, SeveralPendingTextsLeaveTogetherInOrderEachWithItsLineFeed) {
  Start();
  std::vector<std::string> ids;
  for (const char* text : {"first", "温度 25", "third"}) {
    Reply r = Command("DEV-P2", text, "?ttl=600");
    ASSERT_EQ(r.status, 202u) << r.body;
    ids.push_back(r.Json()["id"]);
  }
  EXPECT_NE(ids[0], ids[1]);
  FakeDevice d;
  ASSERT_TRUE(d.Connect(devices_));
  ASSERT_TRUE(d.Send(Frame("-36DEV-P2")));
  const std::string texts = "first\n" + Utf8ToGbkText("温度 25") + "\nthird\n";
  EXPECT_EQ(d.Receive(6 + 3 + texts.size()), Frame("-37" + texts));
  for (const std::string& id : ids) EXPECT_EQ(WaitStatus(id, "delivered")["status"], "delivered");
}

TEST_F(PendingTest, APendingCommandOutlivesARestart) {
  Start();
  Reply r = Command("DEV-P3", "reboot", "?ttl=600");
  ASSERT_EQ(r.status, 202u);
  const std::string id = r.Json()["id"];
  Restart();
  EXPECT_EQ(Get("/v1/commands/" + id).Json()["status"], "pending");
  FakeDevice d;
  ASSERT_TRUE(d.Connect(devices_));
  // The pending commands of the earlier run are loaded as the program
  // starts; a claim that is not ready in time leaves with the next heartbeat.
  std::string got;
  for (int i = 0; i < 20 && got.rfind("-37reboot\n", 0) != 0; ++i) {
    ASSERT_TRUE(d.Send(Frame("-36DEV-P3")));
    got = d.ReadFrame(200ms);
  }
  EXPECT_EQ(got, "-37reboot\n");
  EXPECT_EQ(WaitStatus(id, "delivered")["status"], "delivered");
  Restart();  // delivered once: not again after another restart
  FakeDevice later;
  ASSERT_TRUE(later.Connect(devices_));
  ASSERT_TRUE(later.Send(Frame("-36DEV-P3")));
  EXPECT_EQ(later.ReadFrame().rfind("-37Set time ", 0), 0u);
}

TEST_F(PendingTest, APendingCommandExpiresAtTheEndOfItsLifetime) {
  Start();
  Reply r = Command("DEV-P4", "short lived", "?ttl=1");
  ASSERT_EQ(r.status, 202u);
  const std::string id = r.Json()["id"];
  EXPECT_EQ(WaitStatus(id, "expired")["status"], "expired");
  FakeDevice d;
  ASSERT_TRUE(d.Connect(devices_));
  ASSERT_TRUE(d.Send(Frame("-36DEV-P4")));
  EXPECT_EQ(d.ReadFrame().rfind("-37Set time ", 0), 0u);  // the clock, not the expired text
}

TEST_F(PendingTest, ALifetimeIsCheckedAndAnOnlineDeviceTakesItsCommandAtOnce) {
  Start();
  const struct {
    const char* query;
    unsigned status;
  } cases[] = {
      {"?ttl=0", 400},      {"?ttl=2592001", 400}, {"?ttl=-5", 400},
      {"?ttl=abc", 400},    {"?ttl=", 400},        {"?ttl=2592000", 202},
  };
  for (const auto& c : cases) {
    Reply r = Command("DEV-P5", "x", c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
  }
  FakeDevice d;
  Register(d, "DEV-P6");
  auto taken = std::async(std::launch::async, [&] { return Command("DEV-P6", "now", "?ttl=60"); });
  ASSERT_TRUE(WaitQueued(velmo_->Server()->Registry(), "DEV-P6"));
  ASSERT_TRUE(d.Send(Frame("-36DEV-P6")));
  EXPECT_EQ(d.ReadFrame(), "-37now\n");
  Reply t = taken.get();
  EXPECT_EQ(t.status, 200u);
  EXPECT_EQ(t.Json()["status"], "taken");
  EXPECT_TRUE(std::regex_match(t.Json()["id"].get<std::string>(), kId));
  EXPECT_EQ(WaitStatus(t.Json()["id"], "taken")["status"], "taken");
}

TEST_F(PendingTest, BulkCommandsAnswerOneResultPerSn) {
  Start();
  FakeDevice d;
  Register(d, "BULK-1");
  const struct {
    std::string body;
    unsigned status;
    std::vector<std::string> statuses;  // in the order asked
  } cases[] = {
      {R"({"text":"go","sns":["BULK-1","BULK-2"]})", 200, {"queued", "offline"}},
      {R"({"text":"go","sns":["BULK-3"],"ttl":60})", 200, {"pending"}},
      {R"({"text":"go","prefix":"BULK-"})", 200, {"queued"}},
      {R"({"text":"go","prefix":"NONE-"})", 200, {}},
      {R"({"text":"go"})", 400, {}},
      {R"({"text":"go","sns":["A"],"prefix":"B"})", 400, {}},
      {R"({"text":"go","sns":["A"],"ttl":0})", 400, {}},
      {R"({"sns":["A"]})", 400, {}},
      {R"(not json)", 400, {}},
  };
  for (const auto& c : cases) {
    Reply r = Change(http::verb::post, "/v1/commands", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (r.status != 200) continue;
    json results = r.Json()["results"];
    ASSERT_EQ(results.size(), c.statuses.size()) << r.body;
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i]["status"], c.statuses[i]) << c.body;
      EXPECT_TRUE(std::regex_match(results[i]["id"].get<std::string>(), kId));
    }
  }
  json many{{"text", "x"}, {"sns", json::array()}};
  for (int i = 0; i < 10001; ++i) many["sns"].push_back("S" + std::to_string(i));
  EXPECT_EQ(Change(http::verb::post, "/v1/commands", many.dump()).status, 413u);
}

TEST_F(PendingTest, EveryCommandOfEverySourceIsRecordedWithItsOutcome) {
  Start();
  FakeDevice d, relay;
  Register(d, "REC-1");
  // The HTTP API (the device is offline), the management port (not taken in
  // time), a bulk request, a relay on the device port, and a pending one.
  Reply api = Request(velmo_->HttpPort(), http::verb::post, "/api/cmd", {"SN: REC-9"}, "hello");
  EXPECT_EQ(api.body, "{ \"device_online_status\": 0 }");  // /api/cmd answers as it always has
  EXPECT_EQ(Command("REC-1", "x").status, 202u);
  EXPECT_EQ(Change(http::verb::post, "/v1/commands", R"({"text":"y","sns":["REC-8"]})").status, 200u);
  Register(relay, "REC-2");
  std::string target(24, '\0');
  target.replace(0, 5, "REC-7");
  ASSERT_TRUE(relay.Send(Frame("-46" + target + "relayed")));
  EXPECT_EQ(relay.ReadFrame(), "-470000000002");  // no such device
  EXPECT_EQ(Command("REC-6", "z", "?ttl=60").status, 202u);
  Reply metrics = Get("/metrics");
  EXPECT_EQ(MetricValue(metrics.body, "velmo_commands_total{outcome=\"offline\"}"), 3);
  EXPECT_EQ(MetricValue(metrics.body, "velmo_commands_total{outcome=\"not_taken\"}"), 1);
  EXPECT_EQ(MetricValue(metrics.body, "velmo_commands_total{outcome=\"pending\"}"), 1);
  window_.Call([&] { velmo_.reset(); });  // everything committed
  EXPECT_EQ(Rows(), (std::vector<std::string>{"api offline", "admin not_taken", "bulk offline", "relay offline",
                                              "admin pending"}));
  Start();  // for TearDown
}

TEST_F(PendingTest, CommandEventsFollowAPendingCommand) {
  Start();
  FakeDevice sse;
  ASSERT_TRUE(sse.Connect(admin_));
  ASSERT_TRUE(sse.Send("GET /v1/events HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  sse.ReceiveUntil("\r\n\r\n");
  auto next = [&](const std::string& wanted) {
    for (int i = 0; i < 50; ++i) {
      std::string text = sse.ReceiveUntil("\n\n", 3000ms);
      auto e = text.find("event: "), at = text.find("\ndata: ");
      if (e == std::string::npos || at == std::string::npos) return json();
      if (text.substr(e + 7, at - e - 7) == wanted) return json::parse(text.substr(at + 7, text.size() - at - 9));
    }
    return json();
  };
  Reply r = Command("EV-1", "hi", "?ttl=60");
  ASSERT_EQ(r.status, 202u);
  json pending = next("command");
  EXPECT_EQ(pending["event"], "command");
  EXPECT_EQ(pending["status"], "pending");
  EXPECT_EQ(pending["id"], r.Json()["id"]);
  EXPECT_EQ(pending["sn"], "EV-1");
  FakeDevice d;
  ASSERT_TRUE(d.Connect(devices_));
  ASSERT_TRUE(d.Send(Frame("-36EV-1")));
  EXPECT_EQ(d.ReadFrame(), "-37hi\n");
  json delivered = next("command");
  EXPECT_EQ(delivered["status"], "delivered");
  EXPECT_EQ(delivered["id"], r.Json()["id"]);
  d.Close();
  json gone = next("device");
  while (gone.is_object() && gone["event"] != "disconnected") gone = next("device");
  ASSERT_TRUE(gone.is_object());
  EXPECT_TRUE(gone["last_seen"].is_string());
}

}  // namespace
}  // namespace velmo::test
