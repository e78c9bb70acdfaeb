// When the registry cannot say which node holds a device (Redis stopped or
// stalled, an entry naming a node that does not hold it), a request asks
// every node it knows and still reaches the device, exactly once; a hung
// node is marked not answering and its devices are answered "not answered"
// at once.
#include <future>
#include <thread>

#include "cluster/HolderChoice.h"
#include "cluster/NodeHealth.h"
#include "httpserver/ApiRoutes.h"
#include "httpserver/HttpServer.h"
#include "protocol/DeviceInfoRecord.h"
#include "tests/ClusterFixture.h"

namespace velmo::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string& Answer(int code) {
  static const std::string answers[] = {HttpServer::FormatReply(CommandAnswer(0)),
                                        HttpServer::FormatReply(CommandAnswer(1)),
                                        HttpServer::FormatReply(CommandAnswer(2))};
  return answers[code];
}

TEST(ClusterFallbackChoice, RegistrationTimesAndTheHolderChosen) {
  struct Time {
    const char* text;
    std::optional<std::int64_t> seconds;
  } times[] = {
      {"1970-01-01T00:00:00+00:00", 0},
      {"2026-12-12T12:34:28+00:00", 1797078868},
      {"2026-12-12T20:34:28+08:00", 1797078868},  // the same moment in another zone
      {"2026-12-12T07:04:28-05:30", 1797078868},
      {"2026-02-30T00:00:00+00:00", std::nullopt},
      {"2026-12-12 12:34:28+00:00", std::nullopt},
      {"2026-12-12T12:34:28Z", std::nullopt},
      {"2026-12-12T12:34:28+0000", std::nullopt},
      {"2026-12-12T1a:34:28+00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const Time& t : times) EXPECT_EQ(ParseIsoTime(t.text), t.seconds) << t.text;

  const std::string sn = "FB-\xD6\xD0";  // GBK: the rows show it as UTF-8
  EXPECT_EQ(ProbeTarget(sn), "/v1/devices/FB-%E4%B8%AD");
  EXPECT_EQ(ProbeTarget("a/b c"), "/v1/devices/a%2Fb%20c");
  struct Row {
    std::string body;
    std::optional<std::int64_t> at;
  } rows[] = {
      {R"({"sn":"FB-中","registered_at":"2026-12-12T20:34:28+08:00","port":1})", 1797078868},
      {R"({"sn":"FB-中","registered_at":null})", 0},
      {R"({"sn":"FB-other","registered_at":"2026-12-12T20:34:28+08:00"})", std::nullopt},
      {R"({"sn":"FB-中","registered_at":7})", std::nullopt},
      {R"(["FB-中"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(ProbedRegistration(r.body, sn), r.at) << r.body;

  EXPECT_FALSE(ChooseHolder({}));
  const NodeRecord a{"A", "127.0.0.1:1"}, b{"B", "127.0.0.1:2"}, c{"C", "127.0.0.1:3"};
  EXPECT_EQ(ChooseHolder({{a, 100}, {b, 300}, {c, 200}})->id, "B");  // the latest registration
  EXPECT_EQ(ChooseHolder({{c, 300}, {b, 300}, {a, 100}})->id, "B");  // the same second: the smallest id
  EXPECT_EQ(ChooseHolder({{c, 0}})->address, "127.0.0.1:3");
}

TEST(ClusterFallbackChoice, HealthMarksANodeAfterTwoChecksInARowRanOutOfTime) {
  std::vector<std::string> lines;
  CNodeHealth health(1000ms, [&](std::string_view line) { lines.emplace_back(line); });
  const NodeRecord b{"B", "127.0.0.1:2"}, c{"C", "127.0.0.1:3"}, moved{"B", "127.0.0.1:9"};
  health.Keep({b, c});
  using O = CNodeHealth::Outcome;
  // One check at a time, and one per interval.
  const auto t0 = Clock::now();
  EXPECT_TRUE(health.Begin(b, t0));
  EXPECT_FALSE(health.Begin(b, t0 + 2000ms));
  EXPECT_FALSE(health.End(b, O::TimedOut));  // never answered yet: cannot be reached, not hung
  EXPECT_FALSE(health.End(b, O::TimedOut));
  EXPECT_FALSE(health.Marked(b));
  EXPECT_FALSE(health.Answered(b));
  EXPECT_FALSE(health.Begin(b, t0 + 500ms));
  EXPECT_TRUE(health.Begin(b, t0 + 1000ms));
  EXPECT_FALSE(health.End(b, O::Answered));
  EXPECT_TRUE(health.Answered(b));
  EXPECT_FALSE(health.End(b, O::TimedOut));
  EXPECT_FALSE(health.End(b, O::Answered));  // an answer between two misses: not in a row
  struct Step {
    const NodeRecord& node;
    O outcome;
    bool marks;
    bool marked;
  } steps[] = {
      {b, O::TimedOut, false, false}, {b, O::TimedOut, true, true},   {b, O::TimedOut, false, true},
      {b, O::Refused, false, true},   {c, O::Refused, false, false},  {c, O::Refused, false, false},
      {c, O::TimedOut, false, false}, {b, O::Answered, false, false}, {moved, O::TimedOut, false, false},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(health.End(s.node, s.outcome), s.marks) << s.node.id << " " << static_cast<int>(s.outcome);
    EXPECT_EQ(health.Marked(s.node), s.marked) << s.node.id;
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Cluster node B is not answering", "Cluster node B answers again"}));
  // A node that leaves the list is forgotten: its mark with it.
  EXPECT_FALSE(health.End(c, O::Answered));
  EXPECT_FALSE(health.End(c, O::TimedOut));
  EXPECT_TRUE(health.End(c, O::TimedOut));
  EXPECT_EQ(lines.back(), "Cluster node C is not answering");
  health.Keep({b});
  EXPECT_FALSE(health.Marked(c));
  EXPECT_FALSE(health.Begin(c, t0 + 10s));
  health.Keep({b, c});
  EXPECT_FALSE(health.Marked(c));
  EXPECT_FALSE(health.Answered(c));
  EXPECT_EQ(lines.size(), 3u);
  // A request it answered counts as an answer, before any check.
  const NodeRecord d{"D", "127.0.0.1:4"};
  health.Heard(d);
  EXPECT_TRUE(health.Answered(d));
  EXPECT_FALSE(health.End(d, O::TimedOut));
  EXPECT_TRUE(health.End(d, O::TimedOut));
  EXPECT_EQ(lines.back(), "Cluster node D is not answering");
}

class ClusterFallbackTest : public ClusterTest {
 protected:
  // Waits until `node` knows `count` nodes (itself included).
  void KnowsNodes(const Node& node, std::size_t count) {
    ASSERT_TRUE(WaitUntil([&] { return Get(node, "/v1/cluster").Json()["nodes"].size() == count; }, 5000ms))
        << Get(node, "/v1/cluster").body;
  }
  // /api/cmd through `via` while `device` heartbeats: the answer and the
  // text the device got ("" for none).
  std::pair<std::string, std::string> Command(const Node& via, const std::string& sn, const std::string& text,
                                              FakeDevice& device, std::chrono::milliseconds wait = 3000ms) {
    auto reply = std::async(std::launch::async, [&] { return ApiExchange(via.api, "/api/cmd", sn, text); });
    std::string got = NextText(device, sn, wait);
    return {reply.get(), got};
  }
  // No further text reaches `device` within a few heartbeats.
  static void NothingMore(FakeDevice& device, const std::string& sn) {
    for (int i = 0; i < 3; ++i) {
      device.Send(Frame("-36" + sn));
      const std::string frame = device.ReadFrame(300ms);
      EXPECT_TRUE(frame.rfind("-37", 0) != 0 || frame.find("Set time") != std::string::npos)
          << "a text came twice: " << frame;
    }
  }
};

// Redis stopped, and Redis stalled past the call time-out: a command to a
// device on another node is taken, with the exact bytes, once; a query gets
// the device's record; the management port's row is the holder's; an SN
// that every node says it does not hold is offline.
TEST_F(ClusterFallbackTest, ARegistryThatCannotBeReadStillReachesDevicesOnOtherNodes) {
  Node& a = StartNode("A");
  Node& b = StartNode("B");
  const std::string sn = "FB-REDIS-1";
  auto device = Device(b, sn);
  KnowsNodes(a, 2);
  const struct {
    const char* name;
    std::function<void()> fail, recover;
  } cases[] = {
      {"stalled", [&] { redis_->Signal(SIGSTOP); }, [&] { redis_->Signal(SIGCONT); }},
      {"stopped", [&] { StopRedis(); }, [&] { StartRedis(); }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fail();
    const std::string text = "led " + std::to_string(++round) + " \xD6\xD0\x01";
    EXPECT_EQ(Command(a, sn, text, *device), std::make_pair(Answer(1), "-37" + text + "\n"));
    NothingMore(*device, sn);
    EXPECT_TRUE(WaitUntil([&] { return a.process->Count("Cluster registry lost") == static_cast<std::size_t>(round); },
                          5000ms))
        << a.Log();

    auto status = std::async(std::launch::async, [&] { return ApiExchange(a.api, "/api/status", sn, ""); });
    EXPECT_EQ(NextText(*device, sn), "-37query dev_infos\n");
    std::string field = sn;
    field.resize(24, '\0');
    const std::string record = EncodeDeviceInfo(SampleDeviceInfo());
    device->Send(Frame("-58" + field + record));
    QueryAnswer answer;
    std::copy(record.begin(), record.end(), answer.record.begin());
    answer.length = record.size();
    answer.taken = answer.answered = true;
    EXPECT_EQ(status.get(), HttpServer::FormatReply(StatusAnswer(answer)));

    EXPECT_EQ(Get(a, "/v1/devices/" + sn).body, Get(b, "/v1/devices/" + sn).body);
    EXPECT_EQ(ApiExchange(a.api, "/api/cmd", "FB-NOBODY", "x"), Answer(0));  // B said it does not hold it
    EXPECT_EQ(Get(a, "/v1/devices/FB-NOBODY").status, 404u);
    c.recover();
    ASSERT_TRUE(WaitUntil([&] { return a.process->Count("Cluster registry back") == static_cast<std::size_t>(round); },
                          5000ms))
        << a.Log();
    ASSERT_TRUE(WaitUntil([&] { return RegistryHolder(sn) == "B"; }, 5000ms));
  }
}

// An entry that names a live node without the device, the asking node
// itself, or a node without a record: the request still reaches the device,
// once, through the other nodes.
TEST_F(ClusterFallbackTest, AnEntryNamingANodeThatDoesNotHoldTheDeviceIsGotAround) {
  Node& a = StartNode("A");
  Node& b = StartNode("B");
  StartNode("C");
  const std::string sn = "FB-ENTRY-1";
  auto device = Device(b, sn);
  KnowsNodes(a, 3);
  for (const std::string named : {"C", "A", "ghost"}) {
    SCOPED_TRACE(named);
    ASSERT_EQ(RedisCommand({"SET", "velmo:sn:" + sn, CClusterRegistry::EntryText({1, named})}), "+OK\r\n");  // no expiry
    const std::string text = "to " + named;
    EXPECT_EQ(Command(a, sn, text, *device), std::make_pair(Answer(1), "-37" + text + "\n"));
    NothingMore(*device, sn);
    EXPECT_EQ(Get(a, "/v1/devices/" + sn).status, 200u);
  }
}

// One SN on B and, registered a second later, on C; the registry cannot be
// read: the command goes to C's connection alone.
TEST_F(ClusterFallbackTest, OfTwoHoldersTheLatestRegistrationGetsTheCommand) {
  Node& a = StartNode("A");
  Node& b = StartNode("B");
  Node& c = StartNode("C");
  const std::string sn = "FB-TWICE-1";
  auto older = Device(b, sn);
  const std::time_t first = std::time(nullptr);
  ASSERT_TRUE(WaitUntil([&] { return std::time(nullptr) > first; }, 3000ms));  // registered_at counts seconds
  auto newer = Device(c, sn);
  KnowsNodes(a, 3);
  StopRedis();
  EXPECT_EQ(Command(a, sn, "latest", *newer), std::make_pair(Answer(1), std::string("-37latest\n")));
  NothingMore(*older, sn);
  NothingMore(*newer, sn);
}

// A node stopped with SIGSTOP: the others mark it not answering within 3 s
// (two checks a second apart, each given 1 s), a request in flight to it ends
// then, and later ones are answered 2 at once; an SN that only it might hold
// is "not answered" too. SIGCONT: it answers again and is reached.
TEST_F(ClusterFallbackTest, AHungNodeIsMarkedNotAnsweringAndAnsweredForAtOnce) {
  Node& a = StartNode("A");
  Node& b = StartNode("B");
  StartNode("C");
  const std::string sn = "FB-HUNG-1";
  auto device = Device(b, sn);
  KnowsNodes(a, 3);
  ASSERT_EQ(Command(a, sn, "before", *device), std::make_pair(Answer(1), std::string("-37before\n")));

  b.process->Signal(SIGSTOP);
  const auto stopped = Clock::now();
  // Written on a kept connection, then no answer: the mark ends it, well
  // before its own 5 s bound.
  EXPECT_EQ(ApiExchange(a.api, "/api/cmd", sn, "during"), Answer(2));
  const auto answeredAfter = Clock::now() - stopped;
  EXPECT_LT(answeredAfter, 3500ms) << "the mark comes within 3 s of the stop (and a little work)";
  EXPECT_TRUE(WaitUntil([&] { return a.process->Count("Cluster node B is not answering") == 1; }, 1000ms)) << a.Log();
  // Marked: at once (the bound is 5 s).
  for (int i = 0; i < 3; ++i) {
    const auto asked = Clock::now();
    EXPECT_EQ(ApiExchange(a.api, "/api/cmd", sn, "marked"), Answer(2));
    EXPECT_LT(Clock::now() - asked, 1000ms);
  }
  EXPECT_EQ(Get(a, "/v1/devices/" + sn).status, 504u);
  // An entry naming C, which does not hold it: C says so, B cannot be asked.
  ASSERT_EQ(RedisCommand({"SET", "velmo:sn:FB-HUNG-2", CClusterRegistry::EntryText({1, "C"})}), "+OK\r\n");
  EXPECT_EQ(ApiExchange(a.api, "/api/cmd", "FB-HUNG-2", "x"), Answer(2));
  EXPECT_EQ(a.process->Count("Cluster node B is not answering"), 1u) << "said once";

  b.process->Signal(SIGCONT);
  EXPECT_TRUE(WaitUntil([&] { return a.process->Count("Cluster node B answers again") == 1; }, 5000ms)) << a.Log();
  // "during" was answered 2: if it had been written to B before the mark,
  // it waits there (as a command that is not taken in time does), and the
  // device gets it first.
  auto after = std::async(std::launch::async, [&] { return ApiExchange(a.api, "/api/cmd", sn, "after"); });
  std::string got = NextText(*device, sn);
  if (got == "-37during\n") got = NextText(*device, sn);
  EXPECT_EQ(got, "-37after\n");
  EXPECT_EQ(after.get(), Answer(1));
  EXPECT_EQ(a.process->Count("Cluster node B is not answering"), 1u);
  // The request written to B that never answered is logged as one that
  // did not answer.
  EXPECT_GE(a.process->Count("Cluster node B at 127.0.0.1:" + std::to_string(b.cluster) + " did not answer"), 1u)
      << a.Log();
}

}  // namespace
}  // namespace velmo::test
