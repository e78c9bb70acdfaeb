// The message loop (targets, bounded queue, destroy, remove, timers), the
// parked OS thread, thread ownership checks, the I/O threads, and the log's
// one-line rule (escaping, the per-second budget, every sink of CEventLog).
#include <gtest/gtest.h>

#include <poll.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <pthread.h>

#include "platform/EventLog.h"
#include "platform/IoThread.h"
#include "platform/LogBudget.h"
#include "platform/LogText.h"
#include "platform/MessageLoop.h"
#include "platform/OsThread.h"
#include "platform/ThreadCheck.h"
#include "tests/TestSupport.h"

namespace velmo::test {
namespace {

using platform::MessageLoop;
using platform::PostResult;


// Two targets share one queue, and delivery follows post order across both, so b's message lands
// between a's two rather than after them.
TEST(MessageLoop, DeliversInOrderToTheRightTarget) {
  MessageLoop loop;
  std::vector<std::string> seen;
  // The handler gets the message number, wParam and lParam; a's records all three so 10 and 20 can
  // be seen arriving unchanged.
  auto a = loop.CreateTarget([&](std::uint32_t m, std::uintptr_t w, std::uintptr_t l) {
    seen.push_back("a" + std::to_string(m) + ":" + std::to_string(w) + ":" + std::to_string(l));
  });
  auto b = loop.CreateTarget([&](std::uint32_t m, std::uintptr_t, std::uintptr_t) { seen.push_back("b" + std::to_string(m)); });
  EXPECT_EQ(loop.Post(a, 1, 10, 20), PostResult::Ok);
  EXPECT_EQ(loop.Post(b, 2, 0, 0), PostResult::Ok);
  EXPECT_EQ(loop.Post(a, 3, 0, 0), PostResult::Ok);
  loop.ProcessPending();
  EXPECT_EQ(seen, (std::vector<std::string>{"a1:10:20", "b2", "a3:0:0"}));
  EXPECT_EQ(loop.QueuedCount(), 0u);
}

TEST(MessageLoop, BoundedQueueAnswersQueueFull) {
  // The constructor argument caps the queue at 3 entries.
  MessageLoop loop(3);
  int handled = 0;
  auto t = loop.CreateTarget([&](std::uint32_t, std::uintptr_t, std::uintptr_t) { ++handled; });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(loop.Post(t, 1, 0, 0), PostResult::Ok);
  EXPECT_EQ(loop.Post(t, 1, 0, 0), PostResult::QueueFull);
  // A task counts against the same cap as target messages, so it is refused too while three
  // messages wait.
  EXPECT_EQ(loop.PostTask([] {}), PostResult::QueueFull);
  loop.ProcessPending();
  EXPECT_EQ(handled, 3);
  // Once ProcessPending has drained the three, there is room again.
  EXPECT_EQ(loop.Post(t, 1, 0, 0), PostResult::Ok);
}

TEST(MessageLoop, DestroyDiscardsQueuedMessagesAndRefusesLaterPosts) {
  MessageLoop loop;
  int handledA = 0, handledB = 0;
  auto a = loop.CreateTarget([&](std::uint32_t, std::uintptr_t, std::uintptr_t) { ++handledA; });
  auto b = loop.CreateTarget([&](std::uint32_t, std::uintptr_t, std::uintptr_t) { ++handledB; });
  loop.Post(a, 1, 0, 0);
  loop.Post(b, 1, 0, 0);
  loop.Post(a, 2, 0, 0);
  // Destroying a drops both of its queued messages but keeps b's, so the count falls from 3 to 1.
  loop.DestroyTarget(a);
  EXPECT_EQ(loop.QueuedCount(), 1u);
  EXPECT_EQ(loop.Post(a, 1, 0, 0), PostResult::NoTarget);
  loop.ProcessPending();
  EXPECT_EQ(handledA, 0);
  EXPECT_EQ(handledB, 1);
}

TEST(MessageLoop, HandlerThatDestroysItsTargetStopsLaterMessages) {
  MessageLoop loop;
  int handled = 0;
  platform::TargetId self = 0;
  // The lambda reads self by reference, so it sees the id assigned after CreateTarget returns;
  // destroying it mid-ProcessPending must stop the second queued message.
  self = loop.CreateTarget([&](std::uint32_t, std::uintptr_t, std::uintptr_t) {
    ++handled;
    loop.DestroyTarget(self);
  });
  loop.Post(self, 1, 0, 0);
  loop.Post(self, 1, 0, 0);
  loop.ProcessPending();
  EXPECT_EQ(handled, 1);
}

TEST(MessageLoop, RemoveTakesOneNumberOfOneTargetOnTheLoopThreadOnly) {
  MessageLoop loop;
  std::vector<std::uint32_t> seen;
  auto a = loop.CreateTarget([&](std::uint32_t m, std::uintptr_t, std::uintptr_t) { seen.push_back(m); });
  auto b = loop.CreateTarget([&](std::uint32_t m, std::uintptr_t, std::uintptr_t) { seen.push_back(100 + m); });
  // Queue: a/2030 with wParam 1, a/2034, b/2030, then a/2030 with wParam 2.
  loop.Post(a, 2030, 1, 0);
  loop.Post(a, 2034, 0, 0);
  loop.Post(b, 2030, 0, 0);
  loop.Post(a, 2030, 2, 0);

  std::vector<platform::Message> offThread;
  // From another thread Remove hands back nothing and leaves all four messages queued.
  std::thread([&] { offThread = loop.Remove(a, 2030); }).join();
  EXPECT_TRUE(offThread.empty());
  EXPECT_EQ(loop.QueuedCount(), 4u);

  // On the thread that created the loop, Remove takes only a's 2030s, oldest first (wParam 1 then
  // 2).
  auto removed = loop.Remove(a, 2030);
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].wParam, 1u);
  EXPECT_EQ(removed[1].wParam, 2u);
  loop.ProcessPending();
  // What is left is a's 2034 and b's 2030, which b's handler records as 100 + 2030 = 2130.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{2034, 2130}));
}

TEST(MessageLoop, TimersRunOnTheLoopUntilKilled) {
  LoopThread window;
  std::atomic<int> ticks{0};
  // SetTimer and KillTimer go through Call so they run on the loop's own thread, which the loop
  // requires.
  auto id = window.Call([&] { return window.Loop().SetTimer(5ms, [&] { ++ticks; }); });
  EXPECT_TRUE(WaitUntil([&] { return ticks.load() >= 3; }));
  window.Call([&] { window.Loop().KillTimer(id); });
  int after = ticks.load();
  // 30 ms is six 5 ms periods; no tick in that time shows the timer is gone, not merely late.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks.load(), after);
}

TEST(MessageLoop, FlagsRaisedBySignalsReachTheLoopThreadOnce) {
  MessageLoop loop;
  // The signal handler runs on the bound thread; the raises come from another one.
  loop.BindToCurrentThread();
  std::vector<std::uint32_t> seen;
  loop.SetSignalHandler([&](std::uint32_t flags) { seen.push_back(flags); });
  std::thread raiser([&] {
    // Raised flags are merged into one set: 1 and 4 arrive together as 5.
    loop.RaiseFromSignal(1);
    loop.RaiseFromSignal(4);
  });
  raiser.join();
  // WakeFd becomes readable after a raise, so a loop waiting in poll wakes up.
  pollfd woken{loop.WakeFd(), POLLIN, 0};
  ASSERT_EQ(poll(&woken, 1, 1000), 1);  // the raise woke the loop
  loop.ProcessPending();
  // The second ProcessPending delivers nothing, so the first call cleared the flags.
  loop.ProcessPending();
  EXPECT_EQ(seen, std::vector<std::uint32_t>{5});  // both flags, in one call, once
}

TEST(OsThread, RunsOnlyAfterResumeAndANeverResumedThreadJoinsAtOnce) {
  std::atomic<int> runs{0};
  {
    platform::OsThread t;
    // With 0 as the second argument the body waits for Resume instead of starting at once.
    ASSERT_TRUE(t.Create([&] { ++runs; }, 0));
    // The 10 ms sleep gives a thread that started early time to run, so a count still at 0 shows
    // it is parked.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(runs.load(), 0);
    EXPECT_TRUE(t.Resume());
    // Only the first Resume succeeds.
    EXPECT_FALSE(t.Resume());
    t.Join();
    EXPECT_EQ(runs.load(), 1);
  }
  {
    platform::OsThread parked;
    ASSERT_TRUE(parked.Create([&] { ++runs; }, -1));
    // Joining a thread that was never resumed returns without running its body, so runs stays at
    // 1.
    parked.Join();
  }
  EXPECT_EQ(runs.load(), 1);
}

TEST(OsThread, CreationFailureIsReportedNotThrown) {
  // One forced failure: t's Create fails, and u's later Create succeeds because the count was used
  // up.
  platform::OsThread::FailNextCreatesForTesting(1);
  platform::OsThread t;
  EXPECT_FALSE(t.Create([] {}, 0));
  EXPECT_FALSE(t.IsCreated());
  // Resume and Join on a thread that failed to create are tolerated and do nothing.
  EXPECT_FALSE(t.Resume());
  t.Join();
  platform::OsThread u;
  EXPECT_TRUE(u.Create([] {}, 0));
}

TEST(ThreadCheck, AWrongThreadAbortsNamingBothThreads) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The threadsafe death-test style re-executes the test binary for the death block, so the
  // threads started inside it run in that fresh process.
  EXPECT_DEATH(
      {
        platform::CThreadOwner owner;
        std::thread([&] {
          // Both threads are named so the abort message can report the binding thread and the
          // calling thread.
          pthread_setname_np(pthread_self(), "velmo-owner");
          owner.Bind();
        }).join();
        pthread_setname_np(pthread_self(), "velmo-caller");
        owner.Check("CTest::Touch");
      },
      "velmo: CTest::Touch must run on thread 'velmo-owner' .* but runs on thread 'velmo-caller'");
  // Outside the death block, Check on the thread that bound the owner passes.
  platform::CThreadOwner mine;
  mine.Bind();
  mine.Check("CTest::Touch");  // the owner passes
  EXPECT_TRUE(mine.IsCurrent());
}

TEST(MessageLoop, LoopThreadCallsAbortElsewhereInEveryBuild) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The loop belongs to the thread that constructed it, so a SetTimer call from any other thread
  // aborts.
  EXPECT_DEATH(
      {
        MessageLoop loop;
        std::thread([&] { loop.SetTimer(1ms, [] {}); }).join();
      },
      "MessageLoop::SetTimer must run on");
}

TEST(IoThread, RunsWorkOnItsNamedThreadAndRefusesWorkOnceStopped) {
  platform::CIoThread io("velmo-test-io");
  ASSERT_TRUE(io.Start());
  EXPECT_FALSE(io.IsCurrent());
  std::promise<std::string> ran;
  // Post returns whether the gate accepted the work.
  ASSERT_TRUE(io.Gate()->Post([&] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    // The thread name and IsCurrent are combined into one string so a single comparison checks
    // both.
    ran.set_value(std::string(name) + (io.IsCurrent() ? " owns" : " does not own"));
  }));
  EXPECT_EQ(ran.get_future().get(), "velmo-test-io owns");

  std::atomic<int> beforeStop{0};
  // A hundred tasks queued just before Stop; Stop must let them all run before it returns.
  for (int i = 0; i < 100; ++i) io.Gate()->Post([&] { ++beforeStop; });
  io.Stop();
  EXPECT_EQ(beforeStop.load(), 100);  // what was queued before Stop has run
  bool ranLate = false;
  // After Stop, Post refuses and the work is dropped, not run later.
  EXPECT_FALSE(io.Gate()->Post([&] { ranLate = true; }));  // the gate is closed
  EXPECT_FALSE(ranLate);
  io.Stop();  // twice is harmless
}

TEST(LogText, ControlBytesAreEscapedAndNothingElseChanges) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"OnAccept-412 10.0.0.5:999", "OnAccept-412 10.0.0.5:999"},
      {"", ""},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"col\tumn", "col\\tumn"},
      {"\x1B[2J", "\\x1B[2J"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x01\x02\x1F\x7F", "\\x01\\x02\\x1F\\x7F"},
      {"\x0B\x0C\x08\x07", "\\x0B\\x0C\\x08\\x07"},
      {" ~", " ~"},                                  // 0x20 and 0x7E are text
      {"back\\slash \\n", "back\\slash \\n"},         // a backslash stays a backslash
      {"\xD6\xD0\xCE\xC4 \x80\xFF", "\xD6\xD0\xCE\xC4 \x80\xFF"},  // GBK and high bytes as they are
      {"x\n2026-12-11 09:00:00\xA3\xBA OnOperatorClose-99, SN=FORGED",
       "x\\n2026-12-11 09:00:00\xA3\xBA OnOperatorClose-99, SN=FORGED"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLogText(c.in), c.out) << c.out;
    // NeedsLogEscape must be true exactly when escaping changes the text.
    EXPECT_EQ(NeedsLogEscape(c.in), c.in != c.out) << c.out;
  }
  std::string out = "kept ";
  // AppendEscapedLogText adds to what the string already holds.
  AppendEscapedLogText(out, "\r");
  EXPECT_EQ(out, "kept \\r");
}

// One forged line passes through every sink: the in-memory tail, the listener pane, a tap, the
// console stream and the file.
TEST(EventLog, APeersLineIsOneLineOnEverySink) {
  const std::string forged = "data\n2026-12-11 09:00:00\xA3\xBA OnOperatorClose-99, SN=FORGED\x1B[2J";
  const std::string shown = "data\\n2026-12-11 09:00:00\xA3\xBA OnOperatorClose-99, SN=FORGED\\x1B[2J";
  char path[] = "/tmp/velmo-log-XXXXXX";
  // mkstemp creates a unique file; its descriptor is closed because the log opens the file by
  // path.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::FILE* console = std::tmpfile();
  ASSERT_NE(console, nullptr);
  std::vector<std::string> pane, tapped;
  {
    // The pane, tap, console and file checks below come after this scope has destroyed the log.
    CEventLog log;
    log.SetConsole(console);
    std::string error;
    ASSERT_TRUE(log.OpenFile(path, &error)) << error;
    log.SetListener([&](const std::vector<std::string>& batch) { pane.insert(pane.end(), batch.begin(), batch.end()); });
    const auto tap = log.AddTap([&](const std::string& line) { tapped.push_back(line); });
    log.Append(forged);
    log.Append("Tcp Server Start");
    // The tap is removed only after both lines have been written, so it still holds two.
    log.RemoveTap(tap);
    const auto tail = log.Tail(2);
    ASSERT_EQ(tail.size(), 2u);
    // 22 bytes are skipped: 19 of stamp, a two-byte colon and a space, one fewer than the 23 on
    // the UTF-8 sinks.
    EXPECT_EQ(tail[0].substr(22), shown);
    EXPECT_EQ(tail[1].substr(22), "Tcp Server Start");
  }
  ASSERT_EQ(pane.size(), 2u);
  // Listener lines end in a newline, unlike tail and tap lines.
  EXPECT_EQ(pane[0].substr(22), shown + "\n");
  ASSERT_EQ(tapped.size(), 2u);
  EXPECT_EQ(tapped[0].substr(22), shown);
  // The console and the file take UTF-8: the stamp's colon is three bytes there.
  const std::string utf8 = "data\\n2026-12-11 09:00:00\xEF\xBC\x9A OnOperatorClose-99, SN=FORGED\\x1B[2J\n";
  auto read = [](std::FILE* f) {
    std::rewind(f);
    std::string all;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) all.append(buf, n);
    return all;
  };
  std::FILE* file = std::fopen(path, "r");
  ASSERT_NE(file, nullptr);
  for (const std::string& all : {read(console), read(file)}) {
    // Exactly two newlines: the forged newline became the text \n, so each Append stays one line.
    ASSERT_EQ(std::count(all.begin(), all.end(), '\n'), 2) << all;
    const std::string first = all.substr(0, all.find('\n') + 1);
    EXPECT_EQ(first.substr(23), utf8);  // 19 bytes of stamp, 3 of colon, a space
  }
  std::fclose(file);
  std::fclose(console);
  unlink(path);
}

TEST(LogBudget, AdmitsSoManyASecondAndReportsTheRestOnceTheSecondHasEnded) {
  using namespace std::chrono_literals;
  CLogBudget::TimePoint now{};
  // Three lines a second, on a clock the test moves by hand.
  CLogBudget budget(3, [&] { return now; });
  // Starting at 99 shows that Admit writes 0 when it has nothing to report.
  std::uint64_t notShown = 99;
  std::vector<bool> admitted;
  for (int i = 0; i < 5; ++i) {
    admitted.push_back(budget.Admit(&notShown));
    EXPECT_EQ(notShown, 0u);
  }
  EXPECT_EQ(admitted, (std::vector<bool>{true, true, true, false, false}));
  now += 999ms;
  EXPECT_FALSE(budget.Admit(&notShown));  // still the same second
  EXPECT_EQ(budget.TakeDue(), 0u);        // not due before the second has ended
  now += 1ms;
  // At 1000 ms a new second begins: 2 refused in the loop plus 1 at 999 ms gives the 3 reported.
  EXPECT_TRUE(budget.Admit(&notShown));   // a new second: the 3 not shown are reported first
  EXPECT_EQ(notShown, 3u);
  EXPECT_TRUE(budget.Admit(&notShown));
  EXPECT_EQ(notShown, 0u);  // once
  EXPECT_TRUE(budget.Admit(&notShown));
  EXPECT_FALSE(budget.Admit(&notShown));
  EXPECT_FALSE(budget.Admit(&notShown));
  now += 5s;  // quiet: the owner's check finds them due without a new line
  // The 2 refused before the five quiet seconds are due and taken once; a second TakeDue finds
  // nothing.
  EXPECT_EQ(budget.TakeDue(), 2u);
  EXPECT_EQ(budget.TakeDue(), 0u);
  EXPECT_TRUE(budget.Admit(&notShown));
  EXPECT_EQ(notShown, 0u);
  EXPECT_TRUE(budget.Admit(&notShown));
  EXPECT_TRUE(budget.Admit(&notShown));
  EXPECT_FALSE(budget.Admit(&notShown));
  // TakeAll returns the 1 refused just before, even though its second has not ended.
  EXPECT_EQ(budget.TakeAll(), 1u);  // at the end, whether the second has ended or not
  EXPECT_EQ(budget.TakeAll(), 0u);

  // A limit of 0 admits everything and never counts a line as not shown.
  CLogBudget unlimited(0, [&] { return now; });
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(unlimited.Admit(&notShown));
  EXPECT_EQ(unlimited.TakeAll(), 0u);
}

}  // namespace
}  // namespace velmo::test
