// Commands that wait, in a fleet of two nodes around a real redis-server: a
// command kept by the node that accepted it (its id in the registry's
// velmo:pending:<SN>) reaches the device when it registers on the other
// node, once in the whole fleet.
#include <gtest/gtest.h>

#include "tests/ClusterFixture.h"

namespace velmo::test {
namespace {

using PendingFleetTest = ClusterTest;

TEST_F(PendingFleetTest, ACommandKeptOnOneNodeReachesTheDeviceOnTheOtherOnce) {
  Node& a = StartNode("A", {"--db", dir_ + "/a.db"});
  Node& b = StartNode("B", {"--db", dir_ + "/b.db"});
  const std::string sn = "FLEET-PENDING-1";
  Reply accepted = Request(a.admin, http::verb::post, "/v1/devices/" + sn + "/commands?ttl=600",
                           {"X-Velmo-Request: 1"}, "wake up");
  ASSERT_EQ(accepted.status, 202u) << accepted.body;
  const std::string id = accepted.Json()["id"];
  // A keeps it, and says so in the registry.
  auto keeps = [&](const std::string& node) { return RedisCommand({"SISMEMBER", "velmo:pending:" + sn, node}); };
  EXPECT_TRUE(WaitUntil([&] { return keeps("A") == ":1\r\n"; })) << keeps("A");

  // The device registers on B: B tells A, A carries the text to B, and the
  // device's next heartbeat there takes it.
  FakeDevice d;
  ASSERT_TRUE(d.Connect(b.devices));
  ASSERT_TRUE(d.Send(Frame("-36" + sn)));
  std::string got = d.ReadFrame();  // its clock (A had not been told yet)
  for (int i = 0; i < 50 && got != "-37wake up\n"; ++i) {
    ASSERT_TRUE(d.Send(Frame("-36" + sn)));
    got = d.ReadFrame(200ms);
  }
  EXPECT_EQ(got, "-37wake up\n");
  EXPECT_TRUE(WaitUntil([&] { return Get(a, "/v1/commands/" + id).Json().value("status", "") == "delivered"; }));
  EXPECT_TRUE(WaitUntil([&] { return keeps("A") == ":0\r\n"; })) << keeps("A");
  d.Close();

  // Once: neither node sends it again, wherever the device comes next.
  for (Node* n : {&a, &b}) {
    FakeDevice again;
    ASSERT_TRUE(again.Connect(n->devices));
    ASSERT_TRUE(again.Send(Frame("-36" + sn)));
    EXPECT_EQ(again.ReadFrame().rfind("-37Set time ", 0), 0u) << n->id;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(again.Send(Frame("-36" + sn)));
      EXPECT_TRUE(again.Silent(150ms)) << n->id;
    }
  }
}

// The node's mark in velmo:pending:<SN> comes back when Redis loses it
// (restarted without its data) and when the node itself restarts and reads
// its pending commands from its store: the device still gets its text on
// the other node.
TEST_F(PendingFleetTest, TheMarkComesBackAfterRedisAndTheNodeRestart) {
  const std::string db = dir_ + "/a.db";
  Node* a = &StartNode("A", {"--db", db});
  Node& b = StartNode("B", {"--db", dir_ + "/b.db"});
  const std::string sn = "FLEET-PENDING-2";
  Reply accepted = Request(a->admin, http::verb::post, "/v1/devices/" + sn + "/commands?ttl=600",
                           {"X-Velmo-Request: 1"}, "after the restarts");
  ASSERT_EQ(accepted.status, 202u) << accepted.body;
  const std::string id = accepted.Json()["id"];
  auto keeps = [&] { return RedisCommand({"SISMEMBER", "velmo:pending:" + sn, "A"}); };
  ASSERT_TRUE(WaitUntil([&] { return keeps() == ":1\r\n"; })) << keeps();

  // Redis restarts empty: A writes its mark again once it is back.
  StopRedis();
  StartRedis();
  EXPECT_TRUE(WaitUntil([&] { return keeps() == ":1\r\n"; }, 15000ms)) << keeps() << a->Log();

  // A stops, Redis forgets again, and A starts over with its store.
  a->process->Stop(SIGTERM);
  StopRedis();
  StartRedis();
  a = &StartNode("A", {"--db", db});
  EXPECT_TRUE(WaitUntil([&] { return keeps() == ":1\r\n"; }, 15000ms)) << keeps() << a->Log();
  // B must be back on the registry too before the device comes.
  ASSERT_TRUE(WaitUntil([&] {
    const json state = Get(b, "/v1/cluster").Json();
    return state.is_object() && state.value("registry", "") == "up";
  }, 15000ms));

  FakeDevice d;
  ASSERT_TRUE(d.Connect(b.devices));
  std::string got;
  for (int i = 0; i < 50 && got != "-37after the restarts\n"; ++i) {
    ASSERT_TRUE(d.Send(Frame("-36" + sn)));
    got = d.ReadFrame(200ms);
  }
  EXPECT_EQ(got, "-37after the restarts\n") << a->Log() << b.Log();
  EXPECT_TRUE(WaitUntil([&] { return Get(*a, "/v1/commands/" + id).Json().value("status", "") == "delivered"; }));
}

}  // namespace
}  // namespace velmo::test
