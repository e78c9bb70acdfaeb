// The fleet's device list paged by cursor over three velmo nodes sharing a
// real redis-server (GET /v1/devices?after=SN), hostile cursors, and the
// nodes' time zones published in their records.
#include <set>
#include <tuple>

#include "cluster/NodeRecordText.h"
#include "platform/TextCodec.h"
#include "tests/ClusterFixture.h"

namespace velmo::test {
namespace {

// A row of the list as the walk compares them: SN (UTF-8), node, socket.
using Row = std::tuple<std::string, std::string, int>;
Row RowOf(const json& d) {
  return Row{d["sn"].get<std::string>(), d.contains("node") ? d["node"].get<std::string>() : "", d["socket"].get<int>()};
}

TEST(NodeRecordText, OffsetsAndRecords) {
  const struct {
    long seconds;
    const char* text;
  } offsets[] = {{0, "UTC+0"}, {8 * 3600, "UTC+8"}, {-5 * 3600, "UTC-5"}, {19800, "UTC+5:30"},
                 {20700, "UTC+5:45"}, {-9 * 3600 - 1800, "UTC-9:30"}, {14 * 3600, "UTC+14"}};
  for (const auto& o : offsets) EXPECT_EQ(UtcOffsetText(o.seconds), o.text) << o.seconds;

  const NodeRecordFields now = ParseNodeRecord(NodeRecordText("10.0.0.5:8005", 28800));
  EXPECT_EQ(now.address, "10.0.0.5:8005");
  EXPECT_EQ(now.utcOffset, 28800);
  const struct {
    std::string text, address;
    std::optional<long> offset;
  } records[] = {
      {"10.0.0.5:8005", "10.0.0.5:8005", std::nullopt},  // the older form: the address alone
      {R"({"address":"h:1","utc_offset":-18000})", "h:1", -18000},
      {R"({"address":"h:1"})", "h:1", std::nullopt},
      {R"({"address":"h:1","utc_offset":"8"})", "h:1", std::nullopt},
      {R"({"address":"h:1","utc_offset":999999999})", "h:1", std::nullopt},
      {R"({"address":7,"utc_offset":0})", "", std::nullopt},
      {R"({"address":)", "", std::nullopt},
      {"{" + std::string(5000, ' ') + R"("address":"h:1"})", "", std::nullopt},
  };
  for (const auto& r : records) {
    const NodeRecordFields f = ParseNodeRecord(r.text);
    EXPECT_EQ(f.address, r.address) << r.text.substr(0, 60);
    EXPECT_EQ(f.utcOffset, r.offset) << r.text.substr(0, 60);
  }
}

class ClusterListTest : public ClusterTest {
 protected:
  // Walks the list from `node` by cursor, `limit` rows a page, from the
  // start to the page without a next cursor; every page's rows in order.
  std::vector<Row> Walk(const Node& node, std::size_t limit, bool fleet, std::size_t* pages) {
    std::vector<Row> rows;
    std::string cursor = "after=";
    *pages = 0;
    for (int guard = 0; guard < 200; ++guard) {
      const std::string target = "/v1/devices?prefix=L-&limit=" + std::to_string(limit) + "&" + cursor +
                                 (fleet ? "&scope=cluster" : "");
      const Reply r = Get(node, target);
      EXPECT_EQ(r.status, 200u) << target << ": " << r.body;
      const json page = r.Json();
      if (!page.is_object() || !page["devices"].is_array()) {
        ADD_FAILURE() << target << ": " << r.body;
        return rows;
      }
      ++*pages;
      EXPECT_LE(page["devices"].size(), limit) << target;
      EXPECT_FALSE(page.contains("unreachable_nodes")) << r.body;
      for (const json& d : page["devices"]) rows.push_back(RowOf(d));
      if (!page.contains("next") || page["next"].is_null()) return rows;
      EXPECT_FALSE(page["devices"].empty()) << "a page with a next cursor shows no row: " << r.body;
      cursor = "after=" + PercentEncode(page["next"].get<std::string>());
      if (page.contains("next_node")) cursor += "&after_node=" + PercentEncode(page["next_node"].get<std::string>());
      if (page.contains("next_index")) cursor += "&after_index=" + std::to_string(page["next_index"].get<int>());
    }
    ADD_FAILURE() << "the walk did not end";
    return rows;
  }
};

TEST_F(ClusterListTest, TheCursorWalkReassemblesTheFleet) {
  Node& a = StartNode("A");
  Node& b = StartNode("B");
  Node& c = StartNode("C");
  // 0, 7 and 23 devices; among them GBK SNs whose UTF-8 order is not their
  // byte order (中 D6D0 before 啊 B0A1 in UTF-8), bytes that are not GBK,
  // one SN on two nodes and one SN twice on one node.
  std::vector<std::unique_ptr<FakeDevice>> devices;
  for (int i = 0; i < 6; ++i) devices.push_back(Device(b, "L-b" + std::to_string(i)));
  devices.push_back(Device(b, "L-both"));
  for (int i = 0; i < 17; ++i) devices.push_back(Device(c, "L-c" + std::to_string(100 + i * 7)));
  devices.push_back(Device(c, "L-\xD6\xD0"));
  devices.push_back(Device(c, "L-\xB0\xA1"));
  devices.push_back(Device(c, "L-\xFF\xFFz"));
  devices.push_back(Device(c, "L-both"));
  devices.push_back(Device(c, "L-twice"));
  devices.push_back(Device(c, "L-twice"));
  ASSERT_EQ(devices.size(), 30u);

  // The fleet as the offset listing shows it, one page.
  const json all = Get(a, "/v1/devices?scope=cluster&prefix=L-&offset=0&limit=1000").Json();
  ASSERT_EQ(all["total"], 30) << all.dump();
  std::vector<Row> fleet;
  for (const json& d : all["devices"]) fleet.push_back(RowOf(d));
  ASSERT_EQ(fleet.size(), 30u);
  const auto sn = [&](std::size_t i) { return std::get<0>(fleet[i]); };
  // In the order of the SNs' UTF-8 bytes: 中 (E4 B8 AD) before 啊 (E5 95 8A)
  // before U+FFFD (EF BF BD).
  EXPECT_EQ(sn(27), "L-\xE4\xB8\xAD");
  EXPECT_EQ(sn(28), "L-\xE5\x95\x8A");
  EXPECT_EQ(sn(29), "L-\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_EQ(std::count_if(fleet.begin(), fleet.end(), [](const Row& r) { return std::get<0>(r) == "L-both"; }), 2);
  EXPECT_EQ(std::count_if(fleet.begin(), fleet.end(), [](const Row& r) { return std::get<0>(r) == "L-twice"; }), 2);

  const struct {
    const Node* asking;
    std::size_t limit, pages;
  } walks[] = {{&a, 1, 31}, {&b, 5, 6}, {&c, 100, 1}};
  for (const auto& w : walks) {
    std::size_t pages = 0;
    EXPECT_EQ(Walk(*w.asking, w.limit, true, &pages), fleet) << "limit " << w.limit << " from " << w.asking->id;
    // A page ends at the last row when there are rows after it; the last
    // full page may still name a cursor whose page is empty.
    EXPECT_GE(pages, (fleet.size() + w.limit - 1) / w.limit) << w.limit;
    EXPECT_LE(pages, w.pages) << w.limit;
  }

  // On one node, without the scope: the same walk over its own devices.
  const json mine = Get(c, "/v1/devices?prefix=L-&offset=0&limit=1000").Json();
  std::vector<Row> own;
  for (const json& d : mine["devices"]) own.push_back(RowOf(d));
  ASSERT_EQ(own.size(), 23u);
  for (std::size_t limit : {1, 5, 100}) {
    std::size_t pages = 0;
    EXPECT_EQ(Walk(c, limit, false, &pages), own) << "limit " << limit;
  }

  // A cursor in the middle: the rows after that SN, and the total.
  const json page = Get(b, "/v1/devices?scope=cluster&prefix=L-&after=L-c9&limit=3").Json();
  ASSERT_EQ(page["devices"].size(), 3u) << page.dump();
  EXPECT_EQ(page["total"], 30);
  std::size_t at = 0;
  while (at < fleet.size() && sn(at) <= "L-c9") ++at;
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(RowOf(page["devices"][i]), fleet[at + i]);
  EXPECT_EQ(page["next"], sn(at + 2));
  EXPECT_FALSE(page.contains("next_index")) << "the next row shows another SN: " << page.dump();

  // The offset pages answer as before, with no cursor.
  const json offsetPage = Get(a, "/v1/devices?scope=cluster&prefix=L-&offset=2&limit=2").Json();
  EXPECT_FALSE(offsetPage.contains("next")) << offsetPage.dump();
  EXPECT_EQ(offsetPage["offset"], 2);
  EXPECT_EQ(RowOf(offsetPage["devices"][0]), fleet[2]);
}

TEST_F(ClusterListTest, AHostileCursorGetsA400OrAnEmptyPage) {
  Node& a = StartNode("A");
  Node& b = StartNode("B");
  auto d1 = Device(b, "H-1");
  const struct {
    std::string query;
    unsigned status;
  } cases[] = {
      {"after=" + std::string(5000, 'x'), 400},
      {"after=" + PercentEncode(std::string(1025, '\xFF')), 400},
      {"after=H-0&after_node=" + std::string(2000, 'n') + "&after_index=0", 400},
      {"after=H-0&after_node=B&after_index=-1", 400},
      {"after=H-0&after_node=B&after_index=99999999999999999999999", 400},
      {"after=H-0&after_node=B&after_index=x", 400},
      // Bytes that are not UTF-8, a zero byte: an SN no device shows.
      {"after=" + PercentEncode(std::string(1024, '\xFF')), 200},
      {"after=" + PercentEncode(std::string("H-\xC3\x28\x00\x80", 6)), 200},
      {"after=%FE%FF&after_node=%00%FF&after_index=18446744073709551615", 200},
      {"after=H-1&after_node=B&after_index=7", 200},
  };
  for (const auto& c : cases) {
    for (const char* scope : {"&scope=cluster", ""}) {
      for (const Node* n : {&a, &b}) {
        const std::string target = "/v1/devices?prefix=H-&" + c.query + scope;
        const Reply r = Get(*n, target);
        EXPECT_EQ(r.status, c.status) << target.substr(0, 120) << ": " << r.body;
        const json body = r.Json();
        if (c.status == 400) {
          EXPECT_TRUE(body.contains("error")) << r.body;
          continue;
        }
        EXPECT_EQ(body["devices"], json::array()) << target.substr(0, 120) << ": " << r.body;
        EXPECT_TRUE(body["next"].is_null()) << r.body;
      }
    }
  }
  // Both nodes still serve.
  EXPECT_EQ(Get(a, "/v1/devices?scope=cluster&prefix=H-&after=").Json()["devices"].size(), 1u);
  EXPECT_EQ(Get(b, "/v1/health").status, 200u);
}

TEST_F(ClusterListTest, ANodeInAnotherTimeZoneIsSaidOnce) {
  const std::string line = "keeps a different time zone";
  Node& a = StartNode("A", {}, true, {"TZ=UTC0"});
  Node& b = StartNode("B", {}, true, {"TZ=CST-8"});
  Node& c = StartNode("C", {}, true, {"TZ=UTC0"});
  const std::string aAboutB = "Cluster node B keeps a different time zone (UTC+0 here, UTC+8 there)";
  const std::string bAboutA = "Cluster node A keeps a different time zone (UTC+8 here, UTC+0 there)";
  const std::string bAboutC = "Cluster node C keeps a different time zone (UTC+8 here, UTC+0 there)";
  const std::string cAboutB = "Cluster node B keeps a different time zone (UTC+0 here, UTC+8 there)";
  EXPECT_TRUE(WaitUntil([&] {
    return a.process->Count(aAboutB) > 0 && b.process->Count(bAboutA) > 0 && b.process->Count(bAboutC) > 0 &&
           c.process->Count(cAboutB) > 0;
  }, 15000ms)) << a.Log() << b.Log() << c.Log();
  // A record of the older form (the address alone) is read as before, and
  // says nothing about a time zone. Seeing it means every node has read the
  // others' records again since.
  EXPECT_EQ(RedisCommand({"SET", "velmo:node:old", "127.0.0.1:1"}), "+OK\r\n");
  RedisCommand({"SADD", "velmo:nodes", "old"});
  for (Node* n : {&a, &b, &c}) {
    EXPECT_TRUE(WaitUntil([&] {
      const json cluster = Get(*n, "/v1/cluster").Json();
      for (const json& node : cluster["nodes"]) {
        if (node["node"] == "old") return node["address"] == "127.0.0.1:1";
      }
      return false;
    }, 10000ms)) << n->id;
  }
  // Each other zone once, and nothing about a node in the same zone.
  EXPECT_EQ(a.process->Count(aAboutB), 1u) << a.Log();
  EXPECT_EQ(b.process->Count(bAboutA), 1u) << b.Log();
  EXPECT_EQ(b.process->Count(bAboutC), 1u) << b.Log();
  EXPECT_EQ(c.process->Count(cAboutB), 1u) << c.Log();
  EXPECT_EQ(a.process->Count(line), 1u) << a.Log();
  EXPECT_EQ(b.process->Count(line), 2u) << b.Log();
  EXPECT_EQ(c.process->Count(line), 1u) << c.Log();
  // The records carry the address the nodes reach each other at.
  bool sawB = false;
  const json cluster = Get(a, "/v1/cluster").Json();
  for (const json& node : cluster["nodes"]) {
    if (node["node"] != "B") continue;
    sawB = true;
    EXPECT_EQ(node["address"], "127.0.0.1:" + std::to_string(b.cluster));
  }
  EXPECT_TRUE(sawB) << cluster.dump();
}

// The inventory with scope=cluster: each node keeps its own rows; the list
// and one device's history merge them (online anywhere is online, otherwise
// the most recent last seen; histories by time).
TEST_F(ClusterListTest, TheInventoryMergesTheNodesRows) {
  Node& a = StartNode("A");
  Node& b = StartNode("B");
  auto moved = Device(a, "M-1");  // on A, then on B
  moved->Close();
  auto gone = Device(b, "M-2");   // on B, gone
  gone->Close();
  auto stays = Device(a, "M-3");  // on A
  // M-1 leaves A for good before it comes to B.
  ASSERT_TRUE(WaitUntil([&] { return Get(a, "/v1/devices/M-1").Json().value("online", true) == false; }));
  moved = Device(b, "M-1");
  auto states = [&](const std::string& query) {
    std::vector<std::string> out;
    const json page = Get(a, "/v1/devices?scope=cluster&q=m-&" + query).Json();
    for (const json& d : page["devices"]) out.push_back(d["sn"].get<std::string>() + (d["online"].get<bool>() ? "+" : "-"));
    return out;
  };
  using V = std::vector<std::string>;
  ASSERT_TRUE(WaitUntil([&] { return states("state=all") == V{"M-1+", "M-2-", "M-3+"}; }, 10000ms))
      << Get(a, "/v1/devices?scope=cluster&q=m-&state=all").body;
  EXPECT_EQ(states("state=offline"), V{"M-2-"});
  EXPECT_EQ(states("state=online&order=desc"), (V{"M-3+", "M-1+"}));
  // Page by page, one row each, the same rows.
  V paged;
  std::string after;
  for (int i = 0; i < 6; ++i) {
    const json page = Get(a, "/v1/devices?scope=cluster&state=all&q=m-&limit=1" +
                                 (after.empty() ? "" : "&after=" + PercentEncode(after))).Json();
    for (const json& d : page["devices"]) paged.push_back(d["sn"]);
    if (page["next"].is_null()) break;
    after = page["next"].get<std::string>();
  }
  EXPECT_EQ(paged, (V{"M-1", "M-2", "M-3"}));
  // Each device counted once: M-1, known to both nodes, is online (on B).
  EXPECT_EQ(Get(a, "/v1/devices?scope=cluster&state=all&q=m-").Json()["counts"],
            (json{{"online", 2}, {"offline", 1}, {"all", 3}}));
  EXPECT_EQ(Get(b, "/v1/devices?scope=cluster&state=offline&q=m-").Json()["total"], 1);
  // In every order, page by page: each device once, in the order of its
  // merged row (M-1's first_seen is A's, its last_seen B's).
  auto walk = [&](const std::string& order, int limit) {
    V out;
    std::string cursor;
    for (int i = 0; i < 8; ++i) {
      const json page = Get(a, "/v1/devices?scope=cluster&state=all&q=m-&" + order + "&limit=" +
                                   std::to_string(limit) + (cursor.empty() ? "" : "&after=" + PercentEncode(cursor)))
                            .Json();
      for (const json& d : page["devices"]) out.push_back(d["sn"]);
      if (page["next"].is_null()) break;
      cursor = page["next"].get<std::string>();
    }
    return out;
  };
  const std::vector<std::pair<std::string, V>> orders{
      {"sort=last_seen&order=desc", {"M-1", "M-3", "M-2"}},
      {"sort=last_seen", {"M-2", "M-3", "M-1"}},
      {"sort=first_seen", {"M-1", "M-2", "M-3"}},
      {"sort=first_seen&order=desc", {"M-3", "M-2", "M-1"}},
      {"sort=sn&order=desc", {"M-3", "M-2", "M-1"}},
  };
  for (const auto& [order, expected] : orders) {
    for (int limit : {1, 2, 100}) EXPECT_EQ(walk(order, limit), expected) << order << " limit " << limit;
  }
  V byAddress = walk("sort=address", 1);
  std::sort(byAddress.begin(), byAddress.end());
  EXPECT_EQ(byAddress, (V{"M-1", "M-2", "M-3"}));
  // Without scope: this node's own rows (M-1 offline here).
  EXPECT_EQ(Get(a, "/v1/devices?state=offline&q=m-").Json()["devices"][0]["sn"], "M-1");

  // M-1's history from both nodes, newest first: B's two rows, then A's three.
  auto history = [&](const std::string& query) {
    V out;
    const json page = Get(a, "/v1/devices/M-1/history?scope=cluster" + query).Json();
    for (const json& h : page["history"]) out.push_back(h["node"].get<std::string>() + " " + h["event"].get<std::string>());
    return out;
  };
  const V whole{"B registered", "B connected", "A disconnected", "A registered", "A connected"};
  ASSERT_TRUE(WaitUntil([&] { return history("") == whole; }, 10000ms)) << Get(a, "/v1/devices/M-1/history?scope=cluster").body;
  V pages;
  std::string before;
  for (int i = 0; i < 8; ++i) {
    const json page = Get(b, "/v1/devices/M-1/history?scope=cluster&limit=2" +
                                 (before.empty() ? "" : "&before=" + PercentEncode(before))).Json();
    for (const json& h : page["history"]) pages.push_back(h["node"].get<std::string>() + " " + h["event"].get<std::string>());
    if (page["next"].is_null()) break;
    before = page["next"].get<std::string>();
  }
  EXPECT_EQ(pages, whole);
}

}  // namespace
}  // namespace velmo::test
