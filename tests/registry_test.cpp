// The connection registry's SN index: the oldest holder of an SN is found at
// once, whoever comes, changes or goes; every change a listing can see moves
// the version on, and nothing else does. Real connections of the one-thread
// protocol fixture, registered by their own heartbeats.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/ProtocolFixture.h"
#include "tests/TestSupport.h"

namespace velmo::test {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  CProtocolFixture::Device Connect() { return fixture_.Connect(); }
  void Heartbeat(const CProtocolFixture::Device& d, const std::string& sn) {
    fixture_.Feed(d, Frame("-36" + sn));
    fixture_.Settle();
    fixture_.Received(d);
  }
  // Which of `devices` (by its place) holds `sn` first; -1 for none.
  int Holder(const std::string& sn, const std::vector<CProtocolFixture::Device*>& devices) {
    auto found = fixture_.Registry().FindBySn(sn);
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (found && devices[i]->conn == found) return static_cast<int>(i);
    }
    return -1;
  }
  std::vector<std::string> Sns() {
    std::vector<std::string> out;
    fixture_.Registry().VisitSns([&](std::string_view sn) {
      out.emplace_back(sn);
      return true;
    });
    return out;
  }

  CProtocolFixture fixture_;
};

TEST_F(RegistryTest, TheOldestHolderIsFoundWhoeverComesChangesOrGoes) {
  auto a = Connect(), b = Connect(), c = Connect(), d = Connect();
  const std::vector<CProtocolFixture::Device*> all{&a, &b, &c, &d};
  Heartbeat(b, "X");  // b registers before a: a is still the older connection
  Heartbeat(a, "X");
  Heartbeat(c, "Y");
  EXPECT_EQ(Holder("X", all), 0);
  EXPECT_EQ(Holder("Y", all), 2);
  EXPECT_EQ(Holder("", all), -1);
  EXPECT_EQ(Sns(), (std::vector<std::string>{"X", "X", "Y"}));  // in the list's order
  auto counts = fixture_.Registry().CountBoth();
  EXPECT_EQ(counts.clients, 1u);
  EXPECT_EQ(counts.devices, 3u);

  Heartbeat(a, "Z");  // the first holder of X changes its SN: X is b's now
  EXPECT_EQ(Holder("X", all), 1);
  EXPECT_EQ(Holder("Z", all), 0);
  Heartbeat(d, "Y");
  fixture_.Close(c);  // the first holder of Y goes: Y is d's now
  EXPECT_EQ(Holder("Y", all), 3);
  Heartbeat(a, "X");  // back to X: older than b again
  EXPECT_EQ(Holder("X", all), 0);
  EXPECT_EQ(Holder("Z", all), -1);
  fixture_.Close(a);
  fixture_.Close(b);
  EXPECT_EQ(Holder("X", all), -1);
  EXPECT_EQ(Sns(), std::vector<std::string>{"Y"});
  counts = fixture_.Registry().CountBoth();
  EXPECT_EQ(counts.clients, 0u);
  EXPECT_EQ(counts.devices, 1u);
}

TEST_F(RegistryTest, TheVersionMovesOnWithWhatAListingCanSeeOnly) {
  auto a = Connect();
  const std::uint64_t connected = fixture_.Registry().Version();
  Heartbeat(a, "20230101000a00000000000b");
  const std::uint64_t registered = fixture_.Registry().Version();
  EXPECT_GT(registered, connected);
  Heartbeat(a, "20230101000a00000000000b");  // the usual heartbeat changes nothing
  EXPECT_EQ(fixture_.Registry().Version(), registered);
  auto b = Connect();
  EXPECT_GT(fixture_.Registry().Version(), registered);
  const std::uint64_t added = fixture_.Registry().Version();
  fixture_.Close(b);
  EXPECT_GT(fixture_.Registry().Version(), added);
}

// The cursor's pages: in the order of the SNs' UTF-8 form (not their GBK
// bytes), one form's connections oldest first, from any cursor, and still
// right after holders come, change and go.
TEST_F(RegistryTest, PagesFromACursorFollowTheListsOrder) {
  std::vector<CProtocolFixture::Device> d;
  for (int i = 0; i < 8; ++i) d.push_back(Connect());
  Heartbeat(d[0], "P-\xB0\xA1");  // 啊: B0A1 in GBK, E5 95 8A in UTF-8
  Heartbeat(d[1], "P-\xD6\xD0");  // 中: D6D0 in GBK, E4 B8 AD in UTF-8
  Heartbeat(d[2], "P-b");
  Heartbeat(d[3], "P-\xFF");       // not GBK: U+FFFD
  Heartbeat(d[4], "P-b");           // a second holder of P-b
  Heartbeat(d[5], "P-\xFE");       // not GBK either: shows as P-b's neighbour U+FFFD too
  Heartbeat(d[6], "Q-a");
  Heartbeat(d[7], "P-a");
  const CClientRegistry& registry = fixture_.Registry();
  auto page = [&](std::string_view after, std::optional<std::size_t> skip, std::size_t limit, bool* more = nullptr) {
    CClientRegistry::CursorPage p = registry.PageAfter(after, skip, "P-", limit);
    if (more) *more = p.more;
    std::vector<int> at;
    for (const auto& c : p.rows) {
      for (std::size_t i = 0; i < d.size(); ++i) {
        if (d[i].conn == c) at.push_back(static_cast<int>(i));
      }
    }
    return at;
  };
  // P-a, P-b (2, then 4), 中, 啊, then both that show as P-\uFFFD, oldest first.
  bool more = true;
  EXPECT_EQ(page("", std::nullopt, 100, &more), (std::vector<int>{7, 2, 4, 1, 0, 3, 5}));
  EXPECT_FALSE(more);
  EXPECT_EQ(page("", std::nullopt, 3, &more), (std::vector<int>{7, 2, 4}));
  EXPECT_TRUE(more);
  EXPECT_EQ(page("P-a", std::nullopt, 100), (std::vector<int>{2, 4, 1, 0, 3, 5}));
  EXPECT_EQ(page("P-b", std::nullopt, 100), (std::vector<int>{1, 0, 3, 5}));
  EXPECT_EQ(page("P-b", 1, 2), (std::vector<int>{4, 1}));
  EXPECT_EQ(page("P-b", 0, 1), (std::vector<int>{2}));
  EXPECT_EQ(page("P-\xE4\xB8\xAD", std::nullopt, 100), (std::vector<int>{0, 3, 5}));
  EXPECT_EQ(page("P-\xEF\xBF\xBD", 1, 100), (std::vector<int>{5}));
  EXPECT_EQ(page("P-\xEF\xBF\xBD", std::nullopt, 100), (std::vector<int>{}));
  EXPECT_EQ(page("P-\xFF\xFF", std::nullopt, 100), (std::vector<int>{}));  // not UTF-8: after every SN
  EXPECT_EQ(page("A", std::nullopt, 2), (std::vector<int>{7, 2}));          // before the prefix
  EXPECT_EQ(page("Q-", std::nullopt, 2), (std::vector<int>{}));             // after it
  EXPECT_EQ(page("P-b", 9, 100), (std::vector<int>{1, 0, 3, 5}));          // past P-b's holders
  EXPECT_EQ(registry.CountShownWithPrefix("P-"), 7u);
  EXPECT_EQ(registry.CountShownWithPrefix("P-\xE4"), 1u);
  EXPECT_EQ(registry.CountShownWithPrefix(""), 8u);

  // The first holder of P-b changes its SN, 中 leaves: the index follows.
  Heartbeat(d[2], "P-c");
  fixture_.Close(d[1]);
  EXPECT_EQ(page("P-a", std::nullopt, 100), (std::vector<int>{4, 2, 0, 3, 5}));
  EXPECT_EQ(registry.CountShownWithPrefix("P-"), 6u);
}

}  // namespace
}  // namespace velmo::test
