// The device reach decides exactly once, on the caller's thread, whatever
// comes first and whatever comes in the same turn: driven on one thread by
// the protocol fixture, so every order below is the order of the calls.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "protocol/DeviceInfoRecord.h"
#include "tests/ProtocolFixture.h"
#include "tests/TestSupport.h"

namespace velmo::test {
namespace {

const std::string kSn = "20230101000a00000000000b";

// A way to other nodes that keeps each request until the test answers it.
class HeldRemote final : public IRemoteDevices {
 public:
  struct Held {
    std::string sn, text;
    platform::GatePtr home;
    std::function<void(const RemoteCommandResult&)> command;
    std::function<void(const RemoteQueryResult&)> query;
  };
  void SendCommand(const std::string& sn, const std::string& text, bool, std::chrono::milliseconds,
                   platform::GatePtr home, std::function<void(const RemoteCommandResult&)> done) override {
    held.push_back(Held{sn, text, std::move(home), std::move(done), nullptr});
  }
  void SendQuery(const std::string& sn, const std::string& text, bool, std::chrono::milliseconds,
                 platform::GatePtr home, std::function<void(const RemoteQueryResult&)> done) override {
    held.push_back(Held{sn, text, std::move(home), nullptr, std::move(done)});
  }
  // The other node answers the command `i`, through the caller's home, as the forwarder does.
  void AnswerCommand(std::size_t i, RemoteCommandResult result) {
    held.at(i).home->Post([done = held.at(i).command, result] { done(result); });
  }
  void AnswerQuery(std::size_t i, RemoteQueryResult result) {
    held.at(i).home->Post([done = held.at(i).query, result] { done(result); });
  }
  bool Superseded(const std::string& sn) const override { return superseded.count(sn) != 0; }
  std::vector<Held> held;
  std::set<std::string> superseded;  // the fleet's later registrations elsewhere
};

class ReachTest : public ::testing::Test {
 protected:
  explicit ReachTest(ReachTimings timings = ReachTimings{0ms, 0ms, 0ms}, SharedRing::LineLimits line = {})
      : fixture_(timings, line) {}

  // A registered device, its clock read.
  CProtocolFixture::Device Register(const std::string& sn = kSn) {
    CProtocolFixture::Device d = fixture_.Connect();
    fixture_.Feed(d, Frame("-36" + sn));
    fixture_.Settle();
    // One frame, the clock (its hour and minute have no leading zero: its
    // length changes with the time of day).
    const std::string clock = fixture_.Received(d);
    EXPECT_TRUE(clock.size() > 6 && clock == Frame(clock.substr(6)) && clock.compare(6, 12, "-37Set time ") == 0)
        << clock;
    return d;
  }
  void Command(const std::string& sn, const std::string& text, CommandSource source = CommandSource::Api) {
    ReachRequest r;
    r.sn = sn;
    r.text = text;
    r.source = source;
    fixture_.Reach().Command(fixture_.Home(), r, [this, text](CommandOutcome o) {
      commands_.push_back(o);
      outcomes_[text] = o;
    });
  }
  std::uint64_t Dropped(DropReason reason) {
    return fixture_.Counters().Read().commandsDropped[static_cast<int>(reason)];
  }
  void Query(const std::string& sn) {
    ReachRequest r;
    r.sn = sn;
    r.text = "query dev_infos";
    fixture_.Reach().Query(fixture_.Home(), r, [this](const QueryOutcome& o) { queries_.push_back(o); });
  }

  CProtocolFixture fixture_;
  std::vector<CommandOutcome> commands_;
  std::map<std::string, CommandOutcome> outcomes_;  // by text
  std::vector<QueryOutcome> queries_;
};

TEST_F(ReachTest, TheDeviceTakingTheTextAndTheBoundInOneTurnDecideOnce) {
  auto d = Register();
  Command(kSn, "led on");  // its bound (0 ms) has passed by the next turn of the home
  fixture_.Feed(d, Frame("-36" + kSn));
  fixture_.RunDevices();  // the device took the text: "taken" is on its way to the home
  EXPECT_EQ(fixture_.Received(d), Frame("-37led on\n"));
  EXPECT_TRUE(commands_.empty());  // nothing is decided anywhere but on the home
  fixture_.RunHome();                // both the answer and the bound are ready now
  ASSERT_EQ(commands_.size(), 1u);
  const DeviceTotals t = fixture_.Counters().Read();
  EXPECT_EQ(t.commands[static_cast<int>(CommandResult::Taken)] + t.commands[static_cast<int>(CommandResult::Queued)], 1u);
  fixture_.Settle();
  EXPECT_EQ(commands_.size(), 1u);
}

TEST_F(ReachTest, AQueryAnsweredInTheTurnItsBoundPassesDecidesOnce) {
  auto d = Register();
  Query(kSn);
  fixture_.RunDevices();
  fixture_.Feed(d, Frame("-36" + kSn));
  fixture_.RunDevices();
  EXPECT_EQ(fixture_.Received(d), Frame("-37query dev_infos\n"));
  DeviceInfo info;
  info.version[0] = 9;
  fixture_.Feed(d, Frame("-58" + kSn + EncodeDeviceInfo(info)));
  fixture_.RunDevices();
  fixture_.RunHome();
  ASSERT_EQ(queries_.size(), 1u);
  fixture_.Settle();
  EXPECT_EQ(queries_.size(), 1u);
}

TEST_F(ReachTest, ATextOverItsSourcesLimitIsRefusedAndNothingIsQueued) {
  auto d = Register();
  struct {
    CommandSource source;
    std::size_t length;
    CommandOutcome outcome;
  } cases[] = {
      {CommandSource::Api, kMaxCommandText, CommandOutcome::Queued},
      {CommandSource::Admin, kMaxCommandText + 1, CommandOutcome::Refused},
      {CommandSource::Node, kMaxCommandText + 1, CommandOutcome::Queued},
      {CommandSource::Relay, kMaxRelayText + 1, CommandOutcome::Refused},
  };
  for (const auto& c : cases) {
    commands_.clear();
    Command(kSn, std::string(c.length, 'x'), c.source);
    fixture_.Settle();
    ASSERT_EQ(commands_.size(), 1u);
    EXPECT_EQ(commands_[0], c.outcome) << c.length;
    // Heartbeats take whatever was queued, so each case starts empty.
    fixture_.Feed(d, Frame("-36" + kSn));
    fixture_.Settle();
    std::string sent = fixture_.Received(d);
    EXPECT_EQ(sent.empty() ? 0u : sent.size() - 9 - 1, c.outcome == CommandOutcome::Refused ? 0u : c.length);
  }
  // Only the integrators' commands are counted; a refusal is not.
  EXPECT_EQ(fixture_.Counters().Read().commands[static_cast<int>(CommandResult::Queued)], 1u);
}

class LongReachTest : public ReachTest {
 protected:
  LongReachTest() : ReachTest(ReachTimings{std::chrono::minutes(10), 0ms, 0ms}) {}
};

TEST_F(LongReachTest, ATargetThatGoesAwayWhileAWaitIsOpenDecidesItAtOnce) {
  auto d = Register();
  Command(kSn, "led on");
  Query(kSn);
  fixture_.Settle();
  EXPECT_TRUE(commands_.empty());  // the bounds are ten minutes away
  EXPECT_TRUE(queries_.empty());
  fixture_.Close(d);  // before its next heartbeat
  ASSERT_EQ(commands_, std::vector<CommandOutcome>{CommandOutcome::Queued});
  ASSERT_EQ(queries_.size(), 1u);
  EXPECT_EQ(queries_[0].status, QueryOutcome::Unanswered);
}

TEST_F(LongReachTest, ARelayWhoseRequesterGoesAwayIsDecidedWithNobodyToAnswer) {
  auto target = Register();
  auto requester = fixture_.Connect();
  fixture_.Feed(requester, Frame("-46" + kSn + "led on"));
  fixture_.RunDevices();
  fixture_.Received(requester);  // nothing yet: the relay waits for the target
  auto gone = requester.conn;
  fixture_.Close(requester);
  fixture_.Feed(target, Frame("-36" + kSn));
  fixture_.Settle();
  EXPECT_EQ(fixture_.Received(target), Frame("-37led on\n"));  // the text still reached the device
  EXPECT_EQ(gone->PublicState(), ConnState::Closed);                // and the requester heard nothing
  EXPECT_EQ(fixture_.Counters().Read().relays[static_cast<int>(RelayKind::Command)], 1u);
}

TEST_F(ReachTest, AnotherNodesAnswerAfterTheBoundIsIgnored) {
  auto remote = std::make_shared<HeldRemote>();
  fixture_.Reach().SetRemote(remote);
  Command("20990101000a00000000000b", "led on");  // held by no connection here
  ASSERT_EQ(remote->held.size(), 1u);
  EXPECT_EQ(remote->held[0].text, "led on");
  fixture_.RunHome();  // the bound and the margin (0 ms here) pass first
  ASSERT_EQ(commands_, std::vector<CommandOutcome>{CommandOutcome::Queued});
  remote->AnswerCommand(0, RemoteCommandResult{true, true});
  fixture_.Settle();
  EXPECT_EQ(commands_, std::vector<CommandOutcome>{CommandOutcome::Queued});
  fixture_.Reach().SetRemote(nullptr);
}

TEST_F(LongReachTest, AnotherNodesAnswerWithinTheBoundDecides) {
  auto remote = std::make_shared<HeldRemote>();
  fixture_.Reach().SetRemote(remote);
  Command("20990101000a00000000000b", "led on");
  Command("20990101000a00000000000c", "led on");
  fixture_.Settle();
  EXPECT_TRUE(commands_.empty());
  remote->AnswerCommand(0, RemoteCommandResult{true, true});
  remote->AnswerCommand(1, RemoteCommandResult{false, false});  // no node holds it
  fixture_.Settle();
  EXPECT_EQ(commands_, (std::vector<CommandOutcome>{CommandOutcome::Taken, CommandOutcome::Offline}));
  // Without a way to other nodes, an SN held nowhere here is offline at once.
  fixture_.Reach().SetRemote(nullptr);
  Command("20990101000a00000000000d", "led on");
  fixture_.Settle();
  EXPECT_EQ(commands_.back(), CommandOutcome::Offline);
  EXPECT_EQ(remote->held.size(), 2u);
}

// A connection here whose SN a later registration on another node owns: the
// fleet's requests go to that node; the way back to the connection here is
// taken only when no node holds it after all; a request carried here by
// another node (scope Here) always stays here.
TEST_F(LongReachTest, ASupersededSnGoesToTheLaterRegistrationAndBackOnlyWhenNoNodeHoldsIt) {
  auto d = Register();
  auto remote = std::make_shared<HeldRemote>();
  remote->superseded.insert(kSn);
  fixture_.Reach().SetRemote(remote);
  EXPECT_TRUE(fixture_.Reach().Superseded(kSn));
  EXPECT_FALSE(fixture_.Reach().Superseded("20990101000a00000000000b"));

  Command(kSn, "to the other node");
  Query(kSn);
  fixture_.Settle();
  ASSERT_EQ(remote->held.size(), 2u);
  EXPECT_EQ(remote->held[0].text, "to the other node");
  EXPECT_EQ(remote->held[1].text, "query dev_infos");
  fixture_.Feed(d, Frame("-36" + kSn));
  fixture_.Settle();
  EXPECT_EQ(fixture_.Received(d), "");  // nothing was queued here
  remote->AnswerCommand(0, RemoteCommandResult{true, true});
  DeviceInfo info;
  info.version[0] = 7;
  RemoteQueryResult answered{true, {}};
  const std::string record = EncodeDeviceInfo(info);
  std::copy(record.begin(), record.end(), answered.answer.record.begin());
  answered.answer.length = record.size();
  answered.answer.taken = answered.answer.answered = true;
  remote->AnswerQuery(1, answered);
  fixture_.Settle();
  EXPECT_EQ(commands_, std::vector<CommandOutcome>{CommandOutcome::Taken});
  ASSERT_EQ(queries_.size(), 1u);
  EXPECT_EQ(queries_[0].status, QueryOutcome::Answered);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(queries_[0].answer.record.data()), queries_[0].answer.length),
            record);

  // The other node no longer holds it: the connection here takes the text.
  Command(kSn, "back here");
  fixture_.Settle();
  ASSERT_EQ(remote->held.size(), 3u);
  remote->AnswerCommand(2, RemoteCommandResult{false, false});
  fixture_.Settle();
  EXPECT_EQ(commands_.size(), 1u);  // waiting for the device here now
  fixture_.Feed(d, Frame("-36" + kSn));
  fixture_.Settle();
  EXPECT_EQ(fixture_.Received(d), Frame("-37back here\n"));
  EXPECT_EQ(commands_.back(), CommandOutcome::Taken);
  EXPECT_EQ(commands_.size(), 2u);

  // Another node's request: this node's own connection, never forwarded.
  ReachRequest carried;
  carried.sn = kSn;
  carried.text = "carried";
  carried.source = CommandSource::Node;
  carried.scope = ReachScope::Here;
  fixture_.Reach().Command(fixture_.Home(), carried, [this](CommandOutcome o) { commands_.push_back(o); });
  fixture_.Feed(d, Frame("-36" + kSn));
  fixture_.Settle();
  EXPECT_EQ(fixture_.Received(d), Frame("-37carried\n"));
  EXPECT_EQ(remote->held.size(), 3u);

  // The mark gone: the connection here, as before.
  remote->superseded.clear();
  Command(kSn, "here again");
  fixture_.Feed(d, Frame("-36" + kSn));
  fixture_.Settle();
  EXPECT_EQ(fixture_.Received(d), Frame("-37here again\n"));
  EXPECT_EQ(remote->held.size(), 3u);
  EXPECT_EQ(commands_.back(), CommandOutcome::Taken);
  fixture_.Reach().SetRemote(nullptr);
}

// Fifteen texts of 258 bytes and their line feeds (3885 bytes) fill the
// device's 4095-byte queue as far as whole texts go.
constexpr int kFillTexts = 15;
std::string FillText(int i) { return std::string(1, static_cast<char>('A' + i)) + std::string(257, 'a' + i % 26); }

class RoomTest : public ReachTest {
 protected:
  // Two texts may wait for room.
  explicit RoomTest(std::chrono::milliseconds stage = 0ms) : ReachTest(ReachTimings{stage, 0ms, 0ms}, {2, 1024}) {}
  std::string Sent(int from, int to) {
    std::string texts;
    for (int i = from; i < to; ++i) texts += FillText(i) + "\n";
    return Frame("-37" + texts);
  }
};

TEST_F(RoomTest, ATextThatFindsNoRoomIsAnswered2AndNeverQueuedNorCut) {
  auto d = Register();
  // 15 in the queue, 2 wait for room, the 18th finds the line full.
  for (int i = 0; i < kFillTexts + 3; ++i) Command(kSn, FillText(i));
  SharedRing& ring = d.conn->RequestRing();
  EXPECT_EQ(ring.Size(), kFillTexts * 259u);
  EXPECT_EQ(ring.LineTexts(), 2u);
  EXPECT_EQ(Dropped(DropReason::Full), 1u);  // the 18th at once
  fixture_.RunHome();  // every bound (0 ms) passes: the two waiting ones are withdrawn
  ASSERT_EQ(outcomes_.size(), kFillTexts + 3u);
  for (int i = 0; i < kFillTexts + 3; ++i) {
    EXPECT_EQ(outcomes_[FillText(i)], i < kFillTexts ? CommandOutcome::Queued : CommandOutcome::NoRoom) << i;
  }
  EXPECT_EQ(ring.LineTexts(), 0u);
  EXPECT_EQ(ring.LineBytes(), 0u);
  // The device gets the fifteen whole, and never any byte of the other three.
  fixture_.Feed(d, Frame("-36" + kSn));
  fixture_.Settle();
  EXPECT_EQ(fixture_.Received(d), Sent(0, kFillTexts));
  fixture_.Feed(d, Frame("-36" + kSn));
  fixture_.Settle();
  EXPECT_EQ(fixture_.Received(d), "");
  // Each one dropped is counted and logged once; those left queued that went out are not.
  EXPECT_EQ(Dropped(DropReason::Full), 3u);
  EXPECT_EQ(Dropped(DropReason::Closed), 0u);
  EXPECT_EQ(fixture_.Notices(), std::vector<std::string>(3, "Command for SN=" + kSn + " dropped: full"));
  // Both count as answered 2 (queued) for the integrators' figures.
  EXPECT_EQ(fixture_.Counters().Read().commands[static_cast<int>(CommandResult::Queued)], kFillTexts + 3u);
  // A text longer than the queue can ever hold is not queued at all (a relay's 4095 bytes and its line feed).
  commands_.clear();
  Command(kSn, std::string(kMaxRelayText, 'r'), CommandSource::Relay);
  fixture_.Settle();
  EXPECT_EQ(commands_, std::vector<CommandOutcome>{CommandOutcome::NoRoom});
  EXPECT_EQ(ring.Size(), 0u);
}

class LongRoomTest : public RoomTest {
 protected:
  LongRoomTest() : RoomTest(std::chrono::minutes(10)) {}
};

TEST_F(LongRoomTest, WaitingTextsTakeTheRoomInTheirOrderWhenTheDeviceTakesItsQueue) {
  auto d = Register();
  for (int i = 0; i < kFillTexts + 2; ++i) Command(kSn, FillText(i));
  fixture_.Settle();
  EXPECT_TRUE(commands_.empty());  // the bounds are ten minutes away
  fixture_.Feed(d, Frame("-36" + kSn));
  fixture_.Settle();
  EXPECT_EQ(fixture_.Received(d), Sent(0, kFillTexts));
  // The two that waited are in the queue now, in their order, and go with the next heartbeat.
  EXPECT_EQ(d.conn->RequestRing().LineTexts(), 0u);
  EXPECT_EQ(commands_, std::vector<CommandOutcome>(kFillTexts, CommandOutcome::Taken));
  fixture_.Feed(d, Frame("-36" + kSn));
  fixture_.Settle();
  EXPECT_EQ(fixture_.Received(d), Sent(kFillTexts, kFillTexts + 2));
  EXPECT_EQ(commands_, std::vector<CommandOutcome>(kFillTexts + 2, CommandOutcome::Taken));
  EXPECT_EQ(Dropped(DropReason::Full), 0u);
  EXPECT_TRUE(fixture_.Notices().empty());
}

TEST_F(RoomTest, TextsAnswered2AndLostWithTheirConnectionAreCountedAndLoggedOnce) {
  // An SN with control bytes: the log line shows them escaped.
  const std::string sn = std::string("2023\x1B[31m\n\t\x7F") + "000000000000";
  auto d = Register(sn);
  Command(sn, "led on");
  fixture_.RunHome();  // not taken within its bound: answered 2, it stays queued
  ASSERT_EQ(commands_, std::vector<CommandOutcome>{CommandOutcome::Queued});
  Command(sn, "led off");  // asked for, then the connection goes before the device takes either
  fixture_.Close(d);
  ASSERT_EQ(commands_, std::vector<CommandOutcome>(2, CommandOutcome::Queued));
  fixture_.Settle();
  EXPECT_EQ(Dropped(DropReason::Closed), 2u);
  EXPECT_EQ(Dropped(DropReason::Full), 0u);
  EXPECT_EQ(fixture_.Notices(),
            std::vector<std::string>(2, "Command for SN=2023\\x1B[31m\\n\\t\\x7F000000000000 dropped: closed"));
  // A text taken before the connection closed is not counted.
  auto e = Register();
  Command(kSn, "led on");
  fixture_.Feed(e, Frame("-36" + kSn));
  fixture_.Settle();
  EXPECT_EQ(fixture_.Received(e), Frame("-37led on\n"));
  fixture_.Close(e);
  EXPECT_EQ(Dropped(DropReason::Closed), 2u);
  EXPECT_EQ(fixture_.Notices().size(), 2u);
}

}  // namespace
}  // namespace velmo::test
