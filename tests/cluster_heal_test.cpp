// The fleet's registry heals itself and the most recent registration owns an
// SN on every node: velmo nodes as processes around a real redis-server.
// Damage done to an entry by hand (pinned without expiry, malformed, missing,
// pointing at the node a device left) is repaired by the node holding the
// device on its refresh round, within 10 s with the designed timings (a
// refresh every 5 s); a node removes only the entry it wrote.
#include <algorithm>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "cluster/ClusterRegistry.h"
#include "httpserver/ApiRoutes.h"
#include "httpserver/HttpServer.h"
#include "tests/ClusterFixture.h"

namespace velmo::test {
namespace {

// The designed refresh (5 s) and the question to another node (at most 1 s):
// any damage is repaired within this.
constexpr auto kHealBound = 10000ms;

TEST(ClusterEntries, ParseEntry) {
  const std::string longest(128, 'n');
  struct Case {
    std::string value;
    bool parses;
    std::uint64_t generation;
    std::string node;
  } cases[] = {
      {"1 A", true, 1, "A"},
      {"42 host-1:8899", true, 42, "host-1:8899"},
      {"999999999999999 " + longest, true, 999999999999999u, longest},
      {"", false, 0, ""},
      {"A", false, 0, ""},                        // a node id alone
      {"1", false, 0, ""},
      {"1 ", false, 0, ""},                       // no node
      {" 1 A", false, 0, ""},
      {"0 A", false, 0, ""},                      // generations start at 1
      {"01 A", false, 0, ""},                     // no leading zero
      {"+1 A", false, 0, ""},
      {"-1 A", false, 0, ""},
      {"1x A", false, 0, ""},
      {"1000000000000000 A", false, 0, ""},       // 16 digits
      {"1  A", false, 0, ""},                     // white space in the node id
      {"1 A B", false, 0, ""},
      {"1 A\n", false, 0, ""},
      {"1 A\t", false, 0, ""},
      {"1 " + longest + "n", false, 0, ""},       // 129 bytes
  };
  for (const Case& c : cases) {
    const auto entry = CClusterRegistry::ParseEntry(c.value);
    ASSERT_EQ(entry.has_value(), c.parses) << c.value;
    if (!c.parses) continue;
    EXPECT_EQ(entry->generation, c.generation) << c.value;
    EXPECT_EQ(entry->node, c.node) << c.value;
    EXPECT_EQ(CClusterRegistry::EntryText(*entry), c.value);
  }
}

// One node's registry in this process against the real redis-server, with
// its timings shortened and the other nodes' answers given by the test.
class ClusterRegistryTest : public ClusterTest {
 protected:
  struct Node {
    std::mutex mutex;
    std::set<std::string> held;                          // guarded by mutex
    HoldAnswer answer = HoldAnswer::Unknown;             // guarded by mutex
    std::vector<std::pair<NodeRecord, std::string>> asked;  // guarded by mutex
  };

  std::unique_ptr<CClusterRegistry> MakeRegistry(std::chrono::milliseconds refresh) {
    ClusterConfig config;
    config.enabled = true;
    config.redisHost = "127.0.0.1";
    config.redisPort = redisPort_;
    config.nodeId = "R";
    config.timing.refreshInterval = refresh;
    config.timing.nodeInterval = refresh;
    ClusterRegistryHooks hooks;
    hooks.advertise = [] { return std::string("127.0.0.1:1"); };
    hooks.localSns = [this] {
      std::lock_guard<std::mutex> lock(node_.mutex);
      return std::vector<std::string>(node_.held.begin(), node_.held.end());
    };
    hooks.heldHere = [this](const std::string& sn) {
      std::lock_guard<std::mutex> lock(node_.mutex);
      return node_.held.count(sn) != 0;
    };
    hooks.log = [](std::string_view) {};
    auto registry = std::make_unique<CClusterRegistry>(config, hooks);
    registry->SetProbe([this](const NodeRecord& node, const std::string& sn, std::function<void(HoldAnswer)> done) {
      HoldAnswer answer;
      {
        std::lock_guard<std::mutex> lock(node_.mutex);
        node_.asked.emplace_back(node, sn);
        answer = node_.answer;
      }
      done(answer);
    });
    registry->Start();
    EXPECT_TRUE(WaitUntil([&] { return registry->Up(); }, 3000ms));
    return registry;
  }
  void Hold(const std::string& sn, bool held) {
    std::lock_guard<std::mutex> lock(node_.mutex);
    if (held) {
      node_.held.insert(sn);
    } else {
      node_.held.erase(sn);
    }
  }
  void Answer(HoldAnswer answer) {
    std::lock_guard<std::mutex> lock(node_.mutex);
    node_.answer = answer;
  }
  std::size_t Asked(const std::string& node, const std::string& sn) {
    std::lock_guard<std::mutex> lock(node_.mutex);
    return std::count_if(node_.asked.begin(), node_.asked.end(),
                         [&](const auto& a) { return a.first.id == node && a.second == sn; });
  }
  std::string AskedAddress() {
    std::lock_guard<std::mutex> lock(node_.mutex);
    return node_.asked.empty() ? "" : node_.asked.back().first.address;
  }
  std::uint64_t Generation(const std::string& sn) {
    const auto entry = CClusterRegistry::ParseEntry(RegistryValue(sn));
    return entry ? entry->generation : 0;
  }
  // Everything queued before this call has been sent and answered.
  void Settle(CClusterRegistry& registry) {
    std::promise<void> done;
    registry.Lookup("settle", [&](const LookupResult&) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(3s), std::future_status::ready);
  }

  Node node_;
};

// What the node an entry names says decides: it holds the SN (this node's
// connection is superseded, the entry stays), it does not (the entry is
// written again for this node), it cannot be asked (nothing changes). A
// node with no record is not asked. The mark goes with a new registration
// here and with the last connection here.
TEST_F(ClusterRegistryTest, TheNamedNodesAnswerDecides) {
  RedisCommand({"SET", "velmo:node:X", "127.0.0.1:9", "PX", "60000"});
  auto registry = MakeRegistry(100ms);
  const std::string sn = "REG-ASK-1";
  Hold(sn, true);
  registry->Registered(sn);
  ASSERT_TRUE(WaitUntil([&] { return RegistryHolder(sn) == "R"; }, 3000ms));
  const std::string key = "velmo:sn:" + sn;

  // Cannot be asked: the entry and the mark stay as they are, round after round.
  Answer(HoldAnswer::Unknown);
  const std::string byX = CClusterRegistry::EntryText({Generation(sn) + 100, "X"});
  RedisCommand({"SET", key, byX});
  ASSERT_TRUE(WaitUntil([&] { return Asked("X", sn) >= 3; }, 3000ms));
  EXPECT_EQ(AskedAddress(), "127.0.0.1:9");
  Settle(*registry);
  EXPECT_EQ(RegistryValue(sn), byX);
  EXPECT_FALSE(registry->Superseded(sn));

  // Holds it: superseded, and X's entry is left alone.
  Answer(HoldAnswer::Held);
  ASSERT_TRUE(WaitUntil([&] { return registry->Superseded(sn); }, 3000ms));
  EXPECT_EQ(registry->SupersededCount(), 1u);
  const std::size_t asked = Asked("X", sn);
  ASSERT_TRUE(WaitUntil([&] { return Asked("X", sn) >= asked + 2; }, 3000ms));
  EXPECT_EQ(RegistryValue(sn), byX);
  EXPECT_TRUE(registry->Superseded(sn));

  // A new registration here is the later one.
  registry->Registered(sn);
  EXPECT_FALSE(registry->Superseded(sn));
  ASSERT_TRUE(WaitUntil([&] { return RegistryHolder(sn) == "R"; }, 3000ms));
  EXPECT_GT(Generation(sn), CClusterRegistry::ParseEntry(byX)->generation);  // the counter lifted past it
  Settle(*registry);
  EXPECT_FALSE(registry->Superseded(sn));

  // Does not hold it: written again for this node, with a later generation.
  Answer(HoldAnswer::NotHeld);
  const std::string pinnedByX = CClusterRegistry::EntryText({Generation(sn) + 100, "X"});
  RedisCommand({"SET", key, pinnedByX});
  ASSERT_TRUE(WaitUntil([&] { return RegistryHolder(sn) == "R"; }, 3000ms));
  EXPECT_GT(Generation(sn), CClusterRegistry::ParseEntry(pinnedByX)->generation);
  EXPECT_FALSE(registry->Superseded(sn));

  // A node without a record has left: written again without asking it.
  RedisCommand({"SET", key, CClusterRegistry::EntryText({1, "gone"})});
  ASSERT_TRUE(WaitUntil([&] { return RegistryHolder(sn) == "R"; }, 3000ms));
  EXPECT_EQ(Asked("gone", sn), 0u);

  // Superseded again, then the connection here ends: the mark goes.
  Answer(HoldAnswer::Held);
  RedisCommand({"SET", key, byX});
  ASSERT_TRUE(WaitUntil([&] { return registry->Superseded(sn); }, 3000ms));
  Hold(sn, false);
  registry->Disconnected(sn);
  Settle(*registry);
  EXPECT_FALSE(registry->Superseded(sn));
  EXPECT_EQ(registry->SupersededCount(), 0u);
  EXPECT_EQ(RegistryValue(sn), byX);  // not this node's: left alone
  registry->Stop();
}

// Removal compares the whole value: an entry that names this node but was
// written by another registration (another process with this id, say)
// survives a disconnection and Stop; this node's own entries go.
TEST_F(ClusterRegistryTest, RemovalTakesOnlyTheValueThisNodeWrote) {
  auto registry = MakeRegistry(std::chrono::hours(1));  // no refresh after the first
  Hold("REG-OWN-1", true);
  Hold("REG-OWN-2", true);
  Hold("REG-OWN-3", true);
  for (const char* sn : {"REG-OWN-1", "REG-OWN-2", "REG-OWN-3"}) registry->Registered(sn);
  ASSERT_TRUE(WaitUntil([&] {
    return RegistryHolder("REG-OWN-1") == "R" && RegistryHolder("REG-OWN-2") == "R" && RegistryHolder("REG-OWN-3") == "R";
  }, 3000ms));
  const std::string other1 = CClusterRegistry::EntryText({Generation("REG-OWN-1") + 1000, "R"});
  const std::string other2 = CClusterRegistry::EntryText({Generation("REG-OWN-2") + 1000, "R"});
  RedisCommand({"SET", "velmo:sn:REG-OWN-1", other1, "PX", "60000"});
  RedisCommand({"SET", "velmo:sn:REG-OWN-2", other2, "PX", "60000"});
  Hold("REG-OWN-1", false);
  registry->Disconnected("REG-OWN-1");
  Settle(*registry);
  EXPECT_EQ(RegistryValue("REG-OWN-1"), other1);
  registry->Stop();
  EXPECT_EQ(RegistryValue("REG-OWN-2"), other2);
  EXPECT_EQ(RegistryValue("REG-OWN-3"), "");
}

class ClusterHealTest : public ClusterTest {
 protected:
  // Keeps `device` (registered as `sn`) alive through the waits below: a
  // device silent for 5 s after its first heartbeat is closed.
  void KeepBeating(FakeDevice& device, const std::string& sn) { beating_.emplace_back(&device, sn); }
  void StopBeating(FakeDevice& device) {
    std::erase_if(beating_, [&](const auto& b) { return b.first == &device; });
  }
  // A heartbeat from each device kept beating, once a second at most (what
  // the server answers, the clock now and then, is left for NextText to skip).
  void Beat() {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextBeat_) return;
    nextBeat_ = now + 1000ms;
    for (auto& [device, sn] : beating_) device->Send(Frame("-36" + sn));
  }
  // WaitUntil, with the devices beating.
  bool WaitBeating(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      Beat();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
  }
  // The entry's remaining life in ms (-1: no expiry, -2: no entry).
  long long Pttl(const std::string& sn) {
    const std::string reply = RedisCommand({"PTTL", "velmo:sn:" + sn});
    return reply.size() > 1 && reply[0] == ':' ? std::stoll(reply.substr(1)) : -3;
  }
  std::uint64_t Generation(const std::string& sn) {
    const auto entry = CClusterRegistry::ParseEntry(RegistryValue(sn));
    return entry ? entry->generation : 0;
  }
  // SNs held here that a later registration on another node owns.
  int Superseded(const Node& n) {
    const json cluster = Get(n, "/v1/cluster").Json();
    return cluster.contains("superseded") ? cluster["superseded"].get<int>() : -1;
  }
  // A command to `sn` through `via`'s API while `device` heartbeats: what
  // the device was handed, and what the API answered.
  std::pair<std::string, std::string> CommandThrough(const Node& via, const std::string& sn, const std::string& text,
                                                     FakeDevice& device) {
    auto reply = std::async(std::launch::async, [&] { return ApiExchange(via.api, "/api/cmd", sn, text); });
    std::string got = NextText(device, sn);
    return {got, reply.get()};
  }
  // The entry names `node`, with an expiry, and is not `damage`.
  bool Healed(const std::string& sn, const std::string& node, const std::string& damage) {
    const std::string value = RegistryValue(sn);
    return value != damage && RegistryHolder(sn) == node && Pttl(sn) > 0;
  }

  const std::string taken_ = HttpServer::FormatReply(CommandAnswer(1));
  std::vector<std::pair<FakeDevice*, std::string>> beating_;
  std::chrono::steady_clock::time_point nextBeat_;
};

// An entry pinned without expiry naming a live node that does not hold the
// device, a malformed one, a missing one, and one that names the holder but
// is not what it wrote: each is written again for the holder, with an
// expiry and a later generation, within the bound.
TEST_F(ClusterHealTest, DamagedEntriesAreWrittenAgainByTheNodeHoldingTheDevice) {
  Node& a = StartNode("A");
  Node& b = StartNode("B");
  const std::string sn = "CL-HEAL-1";
  auto device = Device(a, sn);
  KeepBeating(*device, sn);
  const std::string key = "velmo:sn:" + sn;
  const std::uint64_t ahead = Generation(sn) + 1000;  // the counter is lifted past it
  struct Case {
    const char* what;
    std::vector<std::string> damage;  // a Redis command
    std::string value;                // the value it leaves ("" none)
  } cases[] = {
      {"pinned, naming a live node that does not hold it",
       {"SET", key, CClusterRegistry::EntryText({ahead, "B"})}, CClusterRegistry::EntryText({ahead, "B"})},
      {"malformed", {"SET", key, "B"}, "B"},
      {"missing", {"DEL", key}, ""},
      {"naming the holder, pinned, not what it wrote",
       {"SET", key, CClusterRegistry::EntryText({ahead + 1, "A"})}, CClusterRegistry::EntryText({ahead + 1, "A"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WaitBeating([&] { return Healed(sn, "A", c.value); }, kHealBound));
    RedisCommand(c.damage);
    ASSERT_EQ(RegistryValue(sn), c.value);
    if (!c.value.empty()) {
      ASSERT_EQ(Pttl(sn), -1);
    }
    EXPECT_TRUE(WaitBeating([&] { return Healed(sn, "A", c.value); }, kHealBound))
        << RegistryValue(sn) << " " << Pttl(sn) << "\n" << a.Log();
    EXPECT_GT(Generation(sn), ahead) << RegistryValue(sn);
  }
  // And the device is reached through the other node.
  const auto [got, answer] = CommandThrough(b, sn, "healed", *device);
  EXPECT_EQ(got, "-37healed\n");
  EXPECT_EQ(answer, taken_);
  EXPECT_EQ(Superseded(a), 0);
}

// A device moved from B to A, then the registry went back to an older
// state (an entry naming B, as a restored snapshot would have it): A writes
// it again once B says it does not hold the device.
TEST_F(ClusterHealTest, AStaleEntryPointingAtTheOldNodeIsHealed) {
  Node& a = StartNode("A");
  Node& b = StartNode("B");
  Node& c = StartNode("C");
  const std::string sn = "CL-STALE-1";
  auto before = Device(b, sn);
  const std::string old = RegistryValue(sn);
  before->Close();
  ASSERT_TRUE(WaitUntil([&] { return RegistryValue(sn).empty(); }, 3000ms));
  auto moved = Device(a, sn);
  KeepBeating(*moved, sn);
  ASSERT_NE(RegistryValue(sn), old);

  ASSERT_EQ(RedisCommand({"SET", "velmo:sn:" + sn, old, "PX", "15000"}), "+OK\r\n");
  EXPECT_TRUE(WaitBeating([&] { return Healed(sn, "A", old); }, kHealBound)) << RegistryValue(sn) << "\n" << a.Log();
  const auto [got, answer] = CommandThrough(c, sn, "after the move", *moved);
  EXPECT_EQ(got, "-37after the move\n");
  EXPECT_EQ(answer, taken_);
  EXPECT_EQ(Superseded(a), 0);
}

// A node removes an entry only while it is still the one it wrote: an entry
// another node's later registration wrote survives the first node's
// disconnection and its shutdown, byte for byte; its own entries go.
TEST_F(ClusterHealTest, ANodeRemovesOnlyTheEntryItWrote) {
  Node& a = StartNode("A");
  Node& b = StartNode("B");
  const std::string shared = "CL-OWN-shared", taken = "CL-OWN-taken", own = "CL-OWN-own";
  auto first = Device(a, shared);
  auto later = Device(b, shared);
  auto a2 = Device(a, taken);
  auto b2 = Device(b, taken);
  auto mine = Device(a, own);
  for (auto& [d, s] : {std::pair{&first, shared}, {&later, shared}, {&a2, taken}, {&b2, taken}, {&mine, own}}) {
    KeepBeating(**d, s);
  }
  const std::string sharedByB = RegistryValue(shared), takenByB = RegistryValue(taken);
  ASSERT_EQ(RegistryHolder(shared), "B");
  ASSERT_EQ(RegistryHolder(taken), "B");
  // A's refresh has seen both entries name B, which holds them.
  ASSERT_TRUE(WaitBeating([&] { return Superseded(a) == 2; }, kHealBound)) << a.Log();

  StopBeating(*first);
  first->Close();  // A's connection ends: the mark goes, B's entry stays
  ASSERT_TRUE(WaitBeating([&] { return Superseded(a) == 1; }, 3000ms));
  EXPECT_EQ(RegistryValue(shared), sharedByB);
  EXPECT_GT(Pttl(shared), 0);

  a.process->Stop(SIGTERM);  // A leaves the fleet: only its own entry goes
  EXPECT_EQ(RegistryValue(own), "");
  EXPECT_EQ(RegistryValue(taken), takenByB);
  const std::string log = a.Log();
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;

  StopBeating(*later);
  StopBeating(*b2);
  later->Close();  // B's own go when its connections end
  b2->Close();
  EXPECT_TRUE(WaitUntil([&] { return RegistryValue(shared).empty() && RegistryValue(taken).empty(); }, 3000ms));
}

// One SN on A (first) and on B (later): every node sends requests for it to
// B's connection, A's own included; once B's device leaves, A's connection
// is reached again, at once through A and through every node once A has
// written the entry again.
TEST_F(ClusterHealTest, TheLaterRegistrationOwnsAnSnOnEveryNode) {
  Node& a = StartNode("A");
  Node& b = StartNode("B");
  Node& c = StartNode("C");
  const std::string sn = "CL-TWICE-1";
  auto onA = Device(a, sn);
  auto onB = Device(b, sn);
  KeepBeating(*onA, sn);
  ASSERT_TRUE(WaitBeating([&] { return Superseded(a) == 1; }, kHealBound)) << a.Log();
  EXPECT_EQ(Superseded(b), 0);
  EXPECT_EQ(Superseded(c), 0);

  for (const Node* via : {&a, &b, &c}) {
    const std::string text = "to B through " + via->id;
    Beat();
    const auto [got, answer] = CommandThrough(*via, sn, text, *onB);
    EXPECT_EQ(got, "-37" + text + "\n");
    EXPECT_EQ(answer, taken_);
  }
  // The management port of A: the row and the commands are B's.
  Beat();
  const Reply rowOnB = Get(b, "/v1/devices/" + sn);
  ASSERT_EQ(rowOnB.status, 200u);
  EXPECT_EQ(Get(a, "/v1/devices/" + sn).body, rowOnB.body);
  auto command = std::async(std::launch::async, [&] {
    return Request(a.admin, http::verb::post, "/v1/devices/" + sn + "/commands", {"X-Velmo-Request: 1"}, "beep");
  });
  EXPECT_EQ(NextText(*onB, sn), "-37beep\n");
  EXPECT_EQ(WithoutId(command.get().body), R"({"status":"taken"})");
  // A relay from a device on A.
  Beat();
  FakeDevice requester;
  ASSERT_TRUE(requester.Connect(a.devices));
  const std::string field = sn + std::string(24 - sn.size(), '\0');
  requester.Send(Frame("-46" + field + "relayed"));
  EXPECT_EQ(NextText(*onB, sn), "-37relayed\n");
  EXPECT_EQ(requester.ReadFrame(), "-470000000000");
  // A's own connection got none of it.
  EXPECT_EQ(NextText(*onA, sn, 1500ms), "");

  onB->Close();
  ASSERT_TRUE(WaitBeating([&] { return Get(b, "/v1/devices?prefix=" + sn).Json()["total"] == 0; }, 3000ms));
  {
    const auto [got, answer] = CommandThrough(a, sn, "back to A", *onA);
    EXPECT_EQ(got, "-37back to A\n");
    EXPECT_EQ(answer, taken_);
  }
  EXPECT_TRUE(WaitBeating([&] { return RegistryHolder(sn) == "A" && Superseded(a) == 0; }, kHealBound)) << a.Log();
  for (const Node* via : {&a, &b, &c}) {
    const std::string text = "to A through " + via->id;
    const auto [got, answer] = CommandThrough(*via, sn, text, *onA);
    EXPECT_EQ(got, "-37" + text + "\n");
    EXPECT_EQ(answer, taken_);
  }
}

}  // namespace
}  // namespace velmo::test
