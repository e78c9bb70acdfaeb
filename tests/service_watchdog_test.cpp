// Velmo as a systemd service: the watchdog fed only while the watched threads
// turn, the real program's threads as its probes, and the ports a service
// requires (a port that cannot be opened is reported, with its log line).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "app/ServiceWatchdog.h"
#include "app/Velmo.h"
#include "platform/EventLog.h"
#include "platform/Socket.h"
#include "tests/TestSupport.h"

namespace velmo::test {
namespace {

// Probes whose heartbeats the test runs when it likes: a thread that hangs
// until released.
struct HeldProbes {
  std::vector<std::function<void()>> held;
  bool refuse = false;  // the thread takes no more work
  CServiceWatchdog::Probe Probe() {
    return [this](std::function<void()> beat) {
      if (refuse) return false;
      held.push_back(std::move(beat));
      return true;
    };
  }
  void RunAll() {
    for (auto& beat : held) beat();
    held.clear();
  }
};

TEST(ServiceWatchdog, PingsOnlyWhileEveryWatchedThreadTurns) {
  platform::MessageLoop loop;
  HeldProbes a, b;
  int pings = 0;
  CServiceWatchdog watchdog(
      loop, [&] { return std::vector<CServiceWatchdog::Probe>{a.Probe(), b.Probe()}; }, [&] { ++pings; });
  EXPECT_TRUE(watchdog.Round());  // the first round: nothing could have hung yet
  EXPECT_EQ(pings, 1);
  ASSERT_EQ(a.held.size(), 1u);
  ASSERT_EQ(b.held.size(), 1u);
  a.RunAll();
  b.RunAll();
  EXPECT_TRUE(watchdog.Round());  // both turned
  EXPECT_EQ(pings, 2);
  a.RunAll();  // b hangs
  EXPECT_FALSE(watchdog.Round());
  EXPECT_FALSE(watchdog.Round());
  EXPECT_EQ(pings, 2);
  EXPECT_TRUE(a.held.empty()) << "no new round while one is incomplete";
  b.RunAll();  // b turns again, late
  EXPECT_TRUE(watchdog.Round());
  EXPECT_EQ(pings, 3);
}

TEST(ServiceWatchdog, AThreadThatTakesNoWorkStopsThePings) {
  platform::MessageLoop loop;
  HeldProbes a;
  int pings = 0;
  CServiceWatchdog watchdog(loop, [&] { return std::vector<CServiceWatchdog::Probe>{a.Probe()}; }, [&] { ++pings; });
  a.refuse = true;
  EXPECT_TRUE(watchdog.Round());
  EXPECT_FALSE(watchdog.Round());
  a.refuse = false;
  EXPECT_FALSE(watchdog.Round());
  EXPECT_EQ(pings, 1);
}

TEST(ServiceWatchdog, IntervalComesFromSystemdForThisProcessOnly) {
  struct Case {
    const char* usec;
    bool ownPid;
    long long want;
  } cases[] = {
      {nullptr, true, 0}, {"4000000", true, 4000000}, {"4000000", false, 0}, {"junk", true, 0}, {"0", true, 0},
  };
  for (const Case& c : cases) {
    if (c.usec) {
      setenv("WATCHDOG_USEC", c.usec, 1);
    } else {
      unsetenv("WATCHDOG_USEC");
    }
    setenv("WATCHDOG_PID", std::to_string(c.ownPid ? getpid() : getpid() + 1).c_str(), 1);
    EXPECT_EQ(CServiceWatchdog::IntervalFromEnvironment().count(), c.want) << (c.usec ? c.usec : "unset");
  }
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
}

TEST(ServiceWatchdog, ZeroIntervalStartsNothing) {
  LoopThread window;
  int pings = 0;
  CServiceWatchdog watchdog(window.Loop(), [] { return std::vector<CServiceWatchdog::Probe>{}; }, [&] { ++pings; });
  window.Call([&] { watchdog.Start(std::chrono::microseconds(0)); });
  window.Call([&] { watchdog.Stop(); });
  EXPECT_EQ(pings, 0);
}

// The real program on its window thread, logging into a list of messages.
class ServiceProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.SetListener([this](const std::vector<std::string>& batch) {
      for (const auto& line : batch) lines_.Add(line.substr(22, line.size() - 23));  // without the time stamp
    });
  }
  void TearDown() override {
    window_.Call([&] { velmo_.reset(); });
  }
  void Start(AppOptions options) {
    options.bindAddress = "127.0.0.1";
    options.httpBind = "127.0.0.1";
    options.adminEnabled = false;
    options.ioThreads = 2;
    window_.Call([&] {
      velmo_ = std::make_unique<CVelmo>(window_.Loop(), options, log_);
      velmo_->SetPortFailureHandler([this](const std::string& reason) {
        std::lock_guard<std::mutex> lock(mutex_);
        failures_.push_back(reason);
      });
      velmo_->Start();
    });
  }
  std::vector<std::string> Failures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }

  LoopThread window_;
  CEventLog log_;
  EventRecorder lines_;
  std::unique_ptr<CVelmo> velmo_;
  std::mutex mutex_;
  std::vector<std::string> failures_;
};

TEST_F(ServiceProgramTest, EveryIoThreadAndTheHttpThreadAnswerTheWatchdog) {
  AppOptions o;
  o.devicePort = 0;
  o.httpPort = 0;
  Start(o);
  ASSERT_TRUE(lines_.WaitCount("Tcp Server Start", 1));
  auto probes = window_.Call([&] { return velmo_->ThreadProbes(); });
  ASSERT_EQ(probes.size(), 3u);  // two I/O threads and the HTTP thread
  std::atomic<int> beats{0};
  for (auto& probe : probes) EXPECT_TRUE(probe([&] { ++beats; }));
  EXPECT_TRUE(WaitUntil([&] { return beats.load() == 3; }));
  EXPECT_TRUE(Failures().empty());
}

TEST_F(ServiceProgramTest, PortsThatCannotBeOpenedAreReportedAndLogged) {
  struct Case {
    bool device;
    const char* logLine;
    const char* reason;
  } cases[] = {
      {true, "Tcp Server Start fail", "the device port "},
      {false, "Http Start fail", "the HTTP port "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logLine);
    const std::uint16_t taken = FreePort();
    const int blocker = platform::OpenListener("127.0.0.1", taken, nullptr);
    ASSERT_GE(blocker, 0);
    AppOptions o;
    o.devicePort = c.device ? taken : 0;
    o.httpPort = c.device ? 0 : taken;
    Start(o);
    EXPECT_TRUE(lines_.WaitCount(c.logLine, 1));  // each case's line is the only one of its kind
    ASSERT_TRUE(WaitUntil([&] { return !Failures().empty(); }));
    const std::string reason = Failures().front();
    EXPECT_EQ(reason.rfind(c.reason + std::to_string(taken) + " cannot be opened: ", 0), 0u) << reason;
    TearDown();
    platform::CloseSocket(blocker);
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.clear();
  }
}

}  // namespace
}  // namespace velmo::test
