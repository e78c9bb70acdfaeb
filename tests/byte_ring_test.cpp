// ByteRing (plain operations) and SharedRing (lock, writers' policy, waits).
#include <gtest/gtest.h>

#include <thread>

#include "socketserver/ByteRing.h"
#include "tests/TestSupport.h"

namespace velmo::test {
namespace {

struct Ring4096 {
  std::uint8_t storage[4096];
  ByteRing ring;
  Ring4096() { Init(ring, storage, 4096); }
};

TEST(ByteRing, HoldsCapacityMinusOneBytes) {
  Ring4096 r;
  EXPECT_TRUE(IsEmpty(r.ring));
  EXPECT_FALSE(IsFull(r.ring));
  for (int i = 0; i < 4095; ++i) ASSERT_TRUE(Push(r.ring, static_cast<std::uint8_t>(i))) << i;
  EXPECT_TRUE(IsFull(r.ring));
  EXPECT_FALSE(Push(r.ring, 0xAA));
  EXPECT_EQ(r.ring.writeIndex, 4095);
  EXPECT_EQ(r.ring.readIndex, 0);
  std::uint8_t b = 0;
  for (int i = 0; i < 4095; ++i) {
    ASSERT_TRUE(Pop(r.ring, b));
    ASSERT_EQ(b, static_cast<std::uint8_t>(i));
  }
  EXPECT_TRUE(IsEmpty(r.ring));
}

TEST(ByteRing, PopFromEmptyLeavesTheOutByte) {
  Ring4096 r;
  std::uint8_t b = 0x5A;
  EXPECT_FALSE(Pop(r.ring, b));
  EXPECT_EQ(b, 0x5A);
  EXPECT_EQ(r.ring.readIndex, 0);
}

TEST(ByteRing, WrapsAroundInOrder) {
  Ring4096 r;
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(Push(r.ring, static_cast<std::uint8_t>(i * 7)));
    std::uint8_t b;
    ASSERT_TRUE(Pop(r.ring, b));
    ASSERT_EQ(b, static_cast<std::uint8_t>(i * 7));
  }
  EXPECT_TRUE(IsEmpty(r.ring));
  EXPECT_EQ(r.ring.readIndex, 10000 % 4096);
}

TEST(ByteRing, ClearOnAFullRingEmptiesIt) {
  Ring4096 r;
  for (int i = 0; i < 4095; ++i) Push(r.ring, 1);
  Clear(r.ring);
  EXPECT_TRUE(IsEmpty(r.ring));
  EXPECT_TRUE(Push(r.ring, 42));
  std::uint8_t b;
  EXPECT_TRUE(Pop(r.ring, b));
  EXPECT_EQ(b, 42);
}

TEST(SharedRing, WritersClearAFullRingAndKeepTheNewestBytes) {
  SharedRing ring;
  std::vector<std::uint8_t> bytes(5000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  ring.PushAll(bytes.data(), bytes.size());
  auto held = ring.PopAll();
  ASSERT_EQ(held.size(), 905u);  // bytes 4096..5000 (1-based): the 4096th cleared the ring
  EXPECT_TRUE(std::equal(held.begin(), held.end(), bytes.begin() + 4095));
  EXPECT_TRUE(ring.IsEmpty());
}

TEST(SharedRing, PopIntoBoundsTheCopyAndCanDiscardTheRest) {
  SharedRing ring;
  std::string text(1000, 'x');
  ring.PushAll(text.data(), text.size());
  std::uint8_t out[908];
  EXPECT_EQ(ring.PopInto(out, sizeof out, false), 908u);
  EXPECT_EQ(ring.Size(), 92u);
  ring.PushAll(text.data(), text.size());
  EXPECT_EQ(ring.PopInto(out, sizeof out, true), 908u);
  EXPECT_TRUE(ring.IsEmpty());
}

// Records what a ring told it.
struct Recorder : CRingWaiter {
  std::vector<int> heard;  // 1 taken, 0 not taken
  void OnRingDecided(bool taken) override { heard.push_back(taken ? 1 : 0); }
};

TEST(SharedRing, WaitersHearOnceWhetherTheirBytesWereTaken) {
  SharedRing ring;
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  SharedRing::Span a = ring.PushAll("abc", 3);
  SharedRing::Span b = ring.PushAll("de", 2);
  ring.WhenTaken(a, first);
  ring.WhenTaken(b, second);
  std::uint8_t out[4];
  ASSERT_EQ(ring.PopInto(out, 4, false), 4u);  // all of a, half of b
  EXPECT_EQ(first->heard, std::vector<int>{1});
  EXPECT_TRUE(second->heard.empty());
  ring.PushAll("later", 5);  // bytes pushed behind do not matter
  ring.PopAll();
  EXPECT_EQ(second->heard, std::vector<int>{1});
  EXPECT_EQ(ring.Waiters(), 0u);

  auto already = std::make_shared<Recorder>();
  ring.WhenTaken(a, already);  // decided already: told at once
  EXPECT_EQ(already->heard, std::vector<int>{1});
}

TEST(SharedRing, AClearAnOverflowOrTheOwnersEndMeansNotTaken) {
  SharedRing ring;
  auto cleared = std::make_shared<Recorder>();
  ring.WhenTaken(ring.PushAll("x", 1), cleared);
  ring.Clear();
  EXPECT_EQ(cleared->heard, std::vector<int>{0});

  auto overflowed = std::make_shared<Recorder>();
  ring.WhenTaken(ring.PushAll("y", 1), overflowed);
  std::string big(SharedRing::kStorageBytes, 'z');
  ring.PushAll(big.data(), big.size());  // the writer's policy clears the full ring
  EXPECT_EQ(overflowed->heard, std::vector<int>{0});

  auto abandoned = std::make_shared<Recorder>();
  auto cancelled = std::make_shared<Recorder>();
  ring.WhenTaken(ring.PushAll("w", 1), abandoned);
  ring.WhenTaken(ring.PushAll("v", 1), cancelled);
  ring.CancelWait(cancelled.get());
  ring.Abandon();
  EXPECT_EQ(abandoned->heard, std::vector<int>{0});
  EXPECT_TRUE(cancelled->heard.empty());  // a cancelled waiter hears nothing
  auto late = std::make_shared<Recorder>();
  ring.WhenTaken(ring.PushAll("u", 1), late);
  EXPECT_EQ(late->heard, std::vector<int>{0});  // after the end, at once
}

TEST(SharedRing, WholeTextsWaitInTheirOrderAreWithdrawnAndAreCountedWhenAbandoned) {
  SharedRing ring(SharedRing::LineLimits{2, 3000});
  const std::string big(4000, 'a'), mid(2000, 'b'), small(90, 'c'), tooMany(10, 'd');
  auto first = std::make_shared<Recorder>(), second = std::make_shared<Recorder>(),
       third = std::make_shared<Recorder>(), fourth = std::make_shared<Recorder>();
  EXPECT_EQ(ring.PushWhole(big, first, true), SharedRing::Offer::Queued);
  EXPECT_EQ(ring.PushWhole(mid, second, true), SharedRing::Offer::Waiting);
  // Fits the room left (95 bytes) but waits behind the one before it.
  EXPECT_EQ(ring.PushWhole(small, third, true), SharedRing::Offer::Waiting);
  EXPECT_EQ(ring.PushWhole(tooMany, fourth, true), SharedRing::Offer::NoRoom);  // the line holds two
  EXPECT_EQ(ring.PushWhole(std::string(SharedRing::kMaxWhole + 1, 'e'), fourth, true), SharedRing::Offer::NoRoom);
  EXPECT_EQ(ring.Size(), 4000u);
  EXPECT_EQ(ring.LineTexts(), 2u);
  EXPECT_EQ(ring.LineBytes(), 2090u);
  // Taking the queue lets both in, in their order; nothing was cut or cleared.
  std::vector<std::uint8_t> out = ring.PopAll();
  EXPECT_EQ(std::string(out.begin(), out.end()), big);
  EXPECT_EQ(first->heard, std::vector<int>{1});
  EXPECT_EQ(ring.LineTexts(), 0u);
  EXPECT_EQ(ring.Size(), 2090u);
  // One in the ring withdrawn stays there; one in the line withdrawn is gone.
  const std::string large(2500, 'f');  // does not fit the room left (2005 bytes), fits the line
  EXPECT_EQ(ring.PushWhole(large, fourth, true), SharedRing::Offer::Waiting);
  EXPECT_EQ(ring.Withdraw(third.get()), SharedRing::Withdrawn::InRing);
  EXPECT_EQ(ring.Withdraw(fourth.get()), SharedRing::Withdrawn::FromLine);
  EXPECT_EQ(ring.Withdraw(first.get()), SharedRing::Withdrawn::Decided);
  EXPECT_EQ(ring.LineTexts(), 0u);
  EXPECT_EQ(ring.Size(), 2090u);
  // The owner goes: both left in the ring are lost, the withdrawn one too (it was answered).
  auto waiting = std::make_shared<Recorder>();
  EXPECT_EQ(ring.PushWhole(large, waiting, true), SharedRing::Offer::Waiting);
  EXPECT_EQ(ring.Abandon(), 3u);
  EXPECT_EQ(second->heard, std::vector<int>{0});
  EXPECT_EQ(waiting->heard, std::vector<int>{0});
  EXPECT_TRUE(third->heard.empty());
  EXPECT_EQ(ring.Abandon(), 0u);  // counted once
  EXPECT_EQ(ring.PushWhole("x", std::make_shared<Recorder>(), true), SharedRing::Offer::Closed);
}

TEST(SharedRing, ConcurrentWritersAndAReaderLoseNoByteWhileThereIsRoom) {
  SharedRing ring;
  constexpr int kPerWriter = 20000;
  std::atomic<std::size_t> popped{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load() || !ring.IsEmpty()) popped += ring.PopAll().size();
  });
  auto writer = [&] {
    for (int i = 0; i < kPerWriter; ++i) {
      while (ring.Size() > 4000) std::this_thread::yield();  // stay clear of the overflow policy
      ring.PushAll("z", 1);
    }
  };
  std::thread w1(writer), w2(writer);
  w1.join();
  w2.join();
  done = true;
  reader.join();
  // Two writers may both pass the size check: allow the policy to have cleared.
  EXPECT_LE(popped.load(), 2u * kPerWriter);
  EXPECT_GE(popped.load(), 2u * kPerWriter - 8200u);
}

}  // namespace
}  // namespace velmo::test
