// The device inventory: the store's transitions, its failures and bounds,
// its retention, and the management port's questions to it over loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "inventory/DeviceRecords.h"
#include "inventory/FleetKeys.h"
#include "inventory/InventoryQueries.h"
#include "inventory/InventoryStore.h"
#include "inventory/Sql.h"
#include "platform/TextCodec.h"
#include "tests/AdminFixture.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using inventory::CInventoryStore;

// Every stored time in these tests is kT0 plus a small offset, so expected values can be written
// as offsets and compared exactly.
constexpr std::int64_t kT0 = 1'800'000'000'000;  // the tests' "now", ms since the epoch

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  // The process id in the name keeps two test runs on one machine apart. A directory left by a
  // crashed run under the same name is emptied and created again.
  explicit TempDir(const std::string& name)
      : path_(fs::temp_directory_path() / ("velmo-inv-" + name + "-" + std::to_string(getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  // Removing the whole directory also takes the database's side files, such as the -wal and -shm
  // files that the full-disk test measures.
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// A home for the store's answers: an io_context run by its own thread.
class Home {
 public:
  // io_ is declared before work_ and gate_, so it exists before the guard and the gate take it.
  // The work guard keeps io_.run() from returning while no handler is pending. The thread starts
  // only after every member is built.
  Home() : work_(boost::asio::make_work_guard(io_)), gate_(std::make_shared<platform::CExecutorGate>(io_)) {
    thread_ = std::thread([this] { io_.run(); });
  }
  // The gate is closed first, then the guard is dropped and the loop stopped. The join must finish
  // before the members are destroyed, because the thread is still inside io_.run() until then.
  ~Home() {
    gate_->Close();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  const platform::GatePtr& Gate() const { return gate_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  platform::GatePtr gate_;
  std::thread thread_;
};

// Waits until every record queued before it has been committed (or failed):
// the writer runs its jobs in order. Returns whether the empty one committed.
bool Flush(CInventoryStore& store, const Home& home) {
  std::promise<bool> done;
  auto future = done.get_future();
  // The answer is posted through the home's gate, so it arrives on the Home thread and not on the
  // writer.
  store.WriteDurable(0, [](sqlite3*) {}, home.Gate(), [&done](bool ok) { done.set_value(ok); });
  if (future.wait_for(10s) != std::future_status::ready) return false;
  return future.get();
}

// Runs `fn` on the store's reader and waits for it; false when it did not run.
bool Query(CInventoryStore& store, const Home& home, std::function<void(sqlite3*)> fn) {
  std::promise<void> done;
  // `ran` goes to the store with the job. The done callback fires either way, and the flag read
  // afterwards tells whether `fn` ran.
  auto ran = std::make_shared<bool>(false);
  store.Read(std::move(fn), home.Gate(), [&done] { done.set_value(); }, ran);
  if (done.get_future().wait_for(10s) != std::future_status::ready) return false;
  return *ran;
}

// Every store here reports node "n1" and uses a 1 ms batch window, so records commit soon after
// they are queued. When `log` is given, `logMutex` must be given too, because the logger locks it
// on every line.
CInventoryStore::Options StoreOptions(const std::string& path, std::function<std::int64_t()> clock,
                                      std::vector<std::string>* log = nullptr, std::mutex* logMutex = nullptr) {
  CInventoryStore::Options o;
  o.path = path;
  o.node = "n1";
  o.clock = std::move(clock);
  o.batchMaxMs = 1;
  o.countEveryMs = 0;
  if (log) {
    o.log = [log, logMutex](const std::string& line) {
      std::lock_guard<std::mutex> lock(*logMutex);
      log->push_back(line);
    };
  }
  return o;
}

// --- the transitions of one device ---------------------------------------

struct Step {
  // Register, Disconnect and Seen use the step's address and time. Restart stops the store and
  // opens a new one on the same file. Forget asks through the home gate and keeps the answer.
  enum Op { Register, Disconnect, Seen, Restart, Forget } op;
  std::string address = "10.0.0.1:4000";
  // By the cases below, 0 gives "peer", 1 gives "send_failed" and 2 gives "receive_failed".
  int reason = 0;            // Disconnect: the close reason (3 = operator)
  std::int64_t atMs = 0;     // offset from kT0
};

// online, reason, address, connections and lastSeen are compared only when the device exists.
// history and forget are compared in every case.
struct Expected {
  bool exists = true;
  bool online = false;
  std::optional<std::string> reason;  // last_reason when offline
  std::string address;
  std::int64_t connections = 0;
  std::int64_t lastSeen = 0;  // offset from kT0
  // A missing reason is written as "-".
  std::vector<std::string> history;  // "kind reason" oldest first
  std::optional<inventory::ForgetResult> forget;  // what the last Forget said
};

struct TransitionCase {
  const char* name;
  std::vector<Step> steps;
  Expected expected;
};

// Each case gets its own directory, home and store, applies its steps in order, flushes, and then
// reads the row and history in one reader job. In "two connections, one leaves", a registers at 10
// and b at 20, then a leaves at 30. The device stays online at b with 2 connections, and lastSeen
// stays 20 because the disconnect does not move it.
TEST(InventoryStore, TransitionsOfOneDevice) {
  using R = inventory::ForgetResult;
  const std::string a = "10.0.0.1:4000", b = "10.0.0.2:5000";
  const TransitionCase cases[] = {
      {"register", {{Step::Register, a, 0, 10}}, {true, true, std::nullopt, a, 1, 10, {"connected -", "registered -"}, std::nullopt}},
      {"the peer closes",
       {{Step::Register, a, 0, 10}, {Step::Seen, a, 0, 20}, {Step::Disconnect, a, 0, 30}},
       {true, false, "peer", a, 1, 20, {"connected -", "registered -", "disconnected peer"}, std::nullopt}},
      {"a send fails",
       {{Step::Register, a, 0, 10}, {Step::Disconnect, a, 1, 30}},
       {true, false, "send_failed", a, 1, 10, {"connected -", "registered -", "disconnected send_failed"}, std::nullopt}},
      {"a receive fails",
       {{Step::Register, a, 0, 10}, {Step::Disconnect, a, 2, 30}},
       {true, false, "receive_failed", a, 1, 10, {"connected -", "registered -", "disconnected receive_failed"}, std::nullopt}},
      {"the operator closes",
       {{Step::Register, a, 0, 10}, {Step::Disconnect, a, 3, 30}},
       {true, false, "operator", a, 1, 10, {"connected -", "registered -", "disconnected operator"}, std::nullopt}},
      {"registers again elsewhere",
       {{Step::Register, a, 0, 10}, {Step::Disconnect, a, 0, 30}, {Step::Register, b, 0, 40}},
       {true, true, std::nullopt, b, 2, 40,
        {"connected -", "registered -", "disconnected peer", "connected -", "registered -"}, std::nullopt}},
      {"two connections, one leaves",
       {{Step::Register, a, 0, 10}, {Step::Register, b, 0, 20}, {Step::Disconnect, a, 0, 30}},
       {true, true, std::nullopt, b, 2, 20,
        {"connected -", "registered -", "connected -", "registered -", "disconnected peer"}, std::nullopt}},
      {"forgotten while offline",
       {{Step::Register, a, 0, 10}, {Step::Disconnect, a, 0, 30}, {Step::Forget}},
       {false, false, std::nullopt, "", 0, 0, {}, R::Forgotten}},
      {"not forgotten while online",
       {{Step::Register, a, 0, 10}, {Step::Forget}},
       {true, true, std::nullopt, a, 1, 10, {"connected -", "registered -"}, R::Online}},
      {"restart while online keeps the last frame",
       {{Step::Register, a, 0, 10}, {Step::Seen, a, 0, 50}, {Step::Restart}},
       {true, false, "restart", a, 1, 50, {"connected -", "registered -", "disconnected restart"}, std::nullopt}},
      {"restart while two connections hold the SN",
       {{Step::Register, a, 0, 10}, {Step::Register, b, 0, 20}, {Step::Restart}},
       {true, false, "restart", b, 2, 20,
        {"connected -", "registered -", "connected -", "registered -", "disconnected restart"}, std::nullopt}},
      {"restart while offline changes nothing",
       {{Step::Register, a, 0, 10}, {Step::Disconnect, a, 3, 30}, {Step::Restart}},
       {true, false, "operator", a, 1, 10, {"connected -", "registered -", "disconnected operator"}, std::nullopt}},
  };
  // The serial holds bytes outside ASCII, so every case also checks that it comes back unchanged
  // in row.sn.
  const std::string sn = "SN\xB0\xA1-1";  // GBK bytes
  for (const TransitionCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("transitions");
    Home home;
    // The clock stays at kT0 + 1000, later than every step's time. The expected lastSeen values
    // match the times passed in the steps.
    auto clock = [] { return kT0 + 1000; };
    // The store is held by pointer so that a Restart step can replace it on the same file.
    auto store = std::make_unique<CInventoryStore>(StoreOptions(dir.File("velmo.db"), clock));
    ASSERT_TRUE(store->Start());
    std::optional<inventory::ForgetResult> forgot;
    for (const Step& s : c.steps) {
      switch (s.op) {
        case Step::Register:
          // Each Register passes two times 1 ms apart. The history shows each Register as a
          // "connected" entry followed by a "registered" entry.
          ASSERT_TRUE(inventory::RecordRegistered(*store, sn, "", s.address, kT0 + s.atMs - 1, kT0 + s.atMs));
          break;
        case Step::Disconnect:
          ASSERT_TRUE(inventory::RecordDisconnected(*store, sn, s.address, kT0 + s.atMs, 0,
                                                    inventory::ReasonText(s.reason)));
          break;
        case Step::Seen:
          ASSERT_TRUE(inventory::RecordLastSeen(*store, {{sn, kT0 + s.atMs}}));
          break;
        case Step::Restart:
          // By the restart cases, the new store turns a device that was online into an offline one
          // with reason "restart" and keeps its last address and lastSeen. A device that was
          // already offline keeps its reason.
          store->Stop();
          store = std::make_unique<CInventoryStore>(StoreOptions(dir.File("velmo.db"), clock));
          ASSERT_TRUE(store->Start());
          break;
        case Step::Forget: {
          std::promise<inventory::ForgetResult> result;
          // The answer is posted through the gate to the Home thread. The promise lets this thread
          // wait for it here.
          inventory::Forget(*store, sn, home.Gate(), [&result](inventory::ForgetResult r) { result.set_value(r); });
          auto f = result.get_future();
          ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
          forgot = f.get();
          break;
        }
      }
    }
    // The flush runs before the read so that every record queued by the steps is committed and
    // visible to the reader.
    ASSERT_TRUE(Flush(*store, home));
    inventory::DeviceRow row;
    bool found = false;
    std::string error;
    std::vector<inventory::HistoryRow> history;
    std::string next;
    ASSERT_TRUE(Query(*store, home, [&](sqlite3* db) {
      inventory::FindDevice(db, sn, &row, &found, &error);
      inventory::DeviceHistory(db, sn, "", 100, &history, &next, &error);
    }));
    EXPECT_EQ(error, "");
    EXPECT_EQ(forgot, c.expected.forget);
    ASSERT_EQ(found, c.expected.exists);
    std::vector<std::string> kinds;
    // History comes back newest first, so it is walked backwards to compare it oldest first
    // against the expected list.
    for (auto it = history.rbegin(); it != history.rend(); ++it) kinds.push_back(it->kind + " " + it->reason.value_or("-"));
    EXPECT_EQ(kinds, c.expected.history);
    // A forgotten device has no row; only its empty history and the Forget answer are checked.
    if (!found) continue;
    EXPECT_EQ(row.sn, sn);
    EXPECT_EQ(row.online, c.expected.online);
    EXPECT_EQ(row.lastReason, c.expected.reason);
    EXPECT_EQ(row.lastAddress, c.expected.address);
    EXPECT_EQ(row.connections, c.expected.connections);
    EXPECT_EQ(row.lastSeen, kT0 + c.expected.lastSeen);
    // Every case starts with a Register at offset 10, so firstSeen is kT0 + 10 throughout, even
    // after re-registering at another address.
    EXPECT_EQ(row.firstSeen, kT0 + 10);
    EXPECT_EQ(row.node, "n1");
  }
}

// --- bounds, retention, failures ------------------------------------------

TEST(InventoryStore, AFullQueueRefusesAndCountsWithoutWaiting) {
  TempDir dir("queue");
  Home home;
  std::vector<std::string> log;
  std::mutex logMutex;
  auto o = StoreOptions(dir.File("velmo.db"), [] { return kT0; }, &log, &logMutex);
  o.maxQueueItems = 3;
  o.maxQueueBytes = 1000;
  CInventoryStore store(o);
  ASSERT_TRUE(store.Start());
  // The writer holds the first job until released: what follows stays queued.
  std::promise<void> release;
  // A shared_future can be copied into the job and waited there while this thread keeps the
  // promise.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  ASSERT_TRUE(store.Write(1, [&holding, released](sqlite3*) {
    holding.set_value();
    released.wait();
  }));
  // The writes below start only once the writer holds the first job. Otherwise the writer could
  // take one of them and the counts would shift.
  ASSERT_EQ(holding.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(store.Write(600, [](sqlite3*) {}));
  EXPECT_FALSE(store.Write(600, [](sqlite3*) {}));  // bytes: 1200 > 1000
  EXPECT_TRUE(store.Write(10, [](sqlite3*) {}));
  EXPECT_TRUE(store.Write(10, [](sqlite3*) {}));
  EXPECT_FALSE(store.Write(10, [](sqlite3*) {}));  // records: 3 waiting
  CInventoryStore::Figures f = store.GetFigures();
  EXPECT_EQ(f.queueDepth, 3u);
  EXPECT_EQ(f.dropped, 2u);
  release.set_value();
  // The held job and the three queued ones must drain before the flush, so the depth is polled
  // after the release.
  ASSERT_TRUE(WaitUntil([&] { return store.GetFigures().queueDepth == 0; }));
  ASSERT_TRUE(Flush(store, home));
  f = store.GetFigures();
  EXPECT_EQ(f.queueDepth, 0u);
  EXPECT_EQ(f.committed, 5u);  // the held one, three queued, the flush
  EXPECT_EQ(f.failed, 0u);
  std::lock_guard<std::mutex> lock(logMutex);
  ASSERT_EQ(log.size(), 1u);  // both drops within one minute: one line
  EXPECT_NE(log[0].find("the write queue is full"), std::string::npos) << log[0];
}

// Seven rows go into each table: two from two days ago, then kT0 to kT0 + 4. The one-day age limit
// removes the old history rows. The bound of 3 then keeps kT0 + 2 to kT0 + 4. A batch size of 1
// makes retention delete one row at a time.
TEST(InventoryStore, RetentionRemovesOldRowsAndKeepsTheNewestWithinTheBound) {
  TempDir dir("retention");
  Home home;
  auto o = StoreOptions(dir.File("velmo.db"), [] { return kT0; });
  o.historyDays = 1;
  o.historyMaxRows = 3;
  o.retentionBatchRows = 1;  // many small deletes
  o.retentionEveryMs = 3'600'000;
  CInventoryStore store(o);
  ASSERT_TRUE(store.Start());
  // One job inserts into both tables. The history statement binds only ?1, the time. The commands
  // statement binds ?1 time, ?2 id and ?3 outcome.
  ASSERT_TRUE(store.Write(0, [](sqlite3* db) {
    inventory::CStatement h(db, "INSERT INTO history(sn, at, kind) VALUES('s', ?1, 'registered')");
    inventory::CStatement c(db, "INSERT INTO commands(id, sn, source, text, at, outcome) VALUES(?2, 's', 'api', 'x', ?1, ?3)");
    // Two days old (one of them a pending command, kept), then five of now.
    const std::int64_t times[] = {kT0 - 2 * 86'400'000, kT0 - 2 * 86'400'000, kT0, kT0 + 1, kT0 + 2, kT0 + 3, kT0 + 4};
    int i = 0;
    for (std::int64_t at : times) {
      // Each statement is reset before its values are bound again and it is run for the next row.
      h.Reset();
      h.Int(1, at);
      h.Run();
      c.Reset();
      // Only row 0, one of the two-day-old ones, is "pending". Every other command is "taken" and
      // so falls under the age limit and the row bound.
      c.Int(1, at).Text(2, "id" + std::to_string(i)).Text(3, i == 0 ? "pending" : "taken");
      c.Run();
      ++i;
    }
  }));
  ASSERT_TRUE(Flush(store, home));
  // Retention runs in batches of one row, so its result is polled below and not read once.
  store.RetainNow();
  std::vector<std::int64_t> history, commands;
  // The lambda clears both lists and returns Query's result, so WaitUntil retries both when the
  // reader did not run and when the rows do not match yet.
  auto read = [&] {
    history.clear();
    commands.clear();
    return Query(store, home, [&](sqlite3* db) {
      inventory::CStatement h(db, "SELECT at FROM history ORDER BY at");
      while (h.Next()) history.push_back(h.ColInt(0));
      inventory::CStatement c(db, "SELECT at FROM commands ORDER BY at");
      while (c.Next()) commands.push_back(c.ColInt(0));
    });
  };
  const std::vector<std::int64_t> keptHistory{kT0 + 2, kT0 + 3, kT0 + 4};
  ASSERT_TRUE(WaitUntil([&] { return read() && history == keptHistory; }, 10s));
  // The pending command stays whatever its age and the bound; of the
  // others the three newest.
  const std::vector<std::int64_t> keptCommands{kT0 - 2 * 86'400'000, kT0 + 2, kT0 + 3, kT0 + 4};
  ASSERT_TRUE(WaitUntil([&] { return read() && commands == keptCommands; }, 10s));
}

// Runs `body` in a child process (a process-wide limit or another user
// there); the test fails with its message when it exits other than 0.
void InChild(const std::function<std::string()>& body) {
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string failure;
    try {
      failure = body();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) fprintf(stderr, "child: %s\n", failure.c_str());
    _exit(failure.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status to check, so the signal number is reported
  // instead.
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's line above";
}

// Matches a substring anywhere in any line. An empty list never matches.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// The good file is made inside a block, so that store and its home are gone before the file
// becomes read-only. The file gets mode 0444 and the directory 0755.
TEST(InventoryStore, AReadOnlyFileIsLoggedOnceAMinuteAndNothingWaits) {
  TempDir dir("readonly");
  const std::string path = dir.File("velmo.db");
  {  // a good file, made by an earlier run
    Home home;
    CInventoryStore store(StoreOptions(path, [] { return kT0; }));
    ASSERT_TRUE(store.Start());
    ASSERT_TRUE(inventory::RecordRegistered(store, "A", "", "1.2.3.4:5", kT0, kT0));
    ASSERT_TRUE(Flush(store, home));
  }
  chmod(dir.Path().c_str(), 0755);
  chmod(path.c_str(), 0444);
  InChild([&]() -> std::string {
    // Root writes whatever the mode says: the child becomes nobody.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return "cannot become nobody";
    // The clock is an atomic because the store reads it from its own threads while this thread
    // moves it forward.
    std::atomic<std::int64_t> now{kT0};
    std::vector<std::string> log;
    std::mutex logMutex;
    auto o = StoreOptions(path, [&now] { return now.load(); }, &log, &logMutex);
    // The retry time is 10 s, well short of the 61 s jump below, so by then the store has tried
    // the file again.
    o.retryMs = 10'000;
    CInventoryStore store(o);
    store.Start();
    Home home;
    // Every write must still be queued, not refused, and every flush must fail. Five writes and
    // five flush jobs give at least 10 failures.
    for (int i = 0; i < 5; ++i) {
      if (!store.Write(10, [](sqlite3* db) { inventory::Exec(db, "UPDATE devices SET online=0"); })) {
        return "a write was refused instead of queued";
      }
      if (Flush(store, home)) return "a batch committed into a read-only file";
    }
    CInventoryStore::Figures f = store.GetFigures();
    if (f.failed < 10) return "failed " + std::to_string(f.failed) + ", want at least 10";
    if (f.healthy) return "healthy";
    std::size_t before = 0;
    {
      std::lock_guard<std::mutex> lock(logMutex);
      before = log.size();
      // Ten failures within one minute of clock time give a single log line, which must name the
      // path.
      if (before != 1) return "lines within the first minute: " + std::to_string(before);
      if (log[0].find(path) == std::string::npos || log[0].find("inventory: cannot") == std::string::npos) {
        return "the line says: " + log[0];
      }
    }
    // 61 000 ms is past the one-minute window, so the next failure logs a second line. Its wording
    // is checked below.
    now += 61'000;  // a minute later: tried again, and said again
    store.Write(10, [](sqlite3*) {});
    Flush(store, home);
    std::lock_guard<std::mutex> lock(logMutex);
    if (log.size() != 2) return "lines after a minute: " + std::to_string(log.size());
    if (log[1].find("like it not shown") == std::string::npos) return "the second line says: " + log[1];
    return "";
  });
}

TEST(InventoryStore, AFullDiskIsLoggedAndCountedAsFailed) {
  TempDir dir("full");
  const std::string path = dir.File("velmo.db");
  InChild([&]() -> std::string {
    // A file-size limit normally kills the process with SIGXFSZ. Ignoring the signal makes the
    // write fail with an error the store can log and count.
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    std::vector<std::string> log;
    std::mutex logMutex;
    CInventoryStore store(StoreOptions(path, [] { return kT0; }, &log, &logMutex));
    if (!store.Start()) return "the store did not open";
    Home home;
    if (!Flush(store, home)) return "the first batch did not commit";
    // Files may grow 64 KiB more from here.
    struct stat st {};
    std::uint64_t biggest = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      if (stat((path + suffix).c_str(), &st) == 0) biggest = std::max<std::uint64_t>(biggest, st.st_size);
    }
    rlimit limit{biggest + 65536, biggest + 65536};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    // Sixty-four commands of 8192 bytes make 512 KiB, far more than the 64 KiB allowed, so some
    // commits must fail.
    const std::string text(8192, 'x');
    int refused = 0;
    for (int i = 0; i < 64; ++i) {
      // The job's size is the text's length, which the queue counts against its byte limit.
      if (!store.Write(text.size(), [i, text](sqlite3* db) {
            inventory::CStatement c(db, "INSERT INTO commands(id, sn, source, text, at, outcome) VALUES(?1, 's', 'api', ?2, 0, 'taken')");
            c.Text(1, "c" + std::to_string(i)).Blob(2, text);
            c.Run();
          })) {
        ++refused;
      }
      // A flush after each write keeps the queue short, so no write may be refused. Failures must
      // show up as failed commits and not as drops.
      Flush(store, home);
    }
    CInventoryStore::Figures f = store.GetFigures();
    if (refused != 0) return "writes refused: " + std::to_string(refused);
    if (f.failed == 0) return "nothing failed";
    std::lock_guard<std::mutex> lock(logMutex);
    if (!Contains(log, "inventory: cannot write " + path)) return "no line says the file cannot be written";
    return "";
  });
}

// With default options the store is off. Start still succeeds, but every write is refused, a read
// reports that it did not run, and the figures say disabled.
TEST(InventoryStore, OffRefusesEverythingAndAnswersReadsAsNotRun) {
  CInventoryStore store(CInventoryStore::Options{});
  EXPECT_TRUE(store.Start());
  EXPECT_FALSE(store.Write(1, [](sqlite3*) {}));
  Home home;
  EXPECT_FALSE(Query(store, home, [](sqlite3*) {}));
  EXPECT_FALSE(store.GetFigures().enabled);
}

// --- the management port's questions, over loopback ------------------------

class InventoryApiTest : public AdminTest {
 protected:
  // The fixture's Init is given a callback that puts the database file "velmo.db" in this test's
  // own directory.
  void Start() {
    Init("", [this](AppOptions& o) {
      o.fileDir = dir_.Path().string();
      o.db = "velmo.db";
    });
  }
  // The JSON of GET `target`, with its status checked.
  json GetJson(const std::string& target, unsigned status = 200) {
    Reply r = Get(target);
    EXPECT_EQ(r.status, status) << target << " " << r.body;
    return r.Json();
  }
  std::vector<std::string> Sns(const json& page) {
    std::vector<std::string> out;
    for (const auto& d : page["devices"]) out.push_back(d["sn"].get<std::string>());
    return out;
  }
  // Waits until the inventory counts `online` and `offline` devices.
  bool Counted(int online, int offline) {
    return WaitUntil([&] {
      json j = Get("/v1/devices?state=all").Json();
      return j.is_object() && j["counts"]["online"] == online && j["counts"]["offline"] == offline;
    });
  }

  TempDir dir_{"api"};
};

// Another node's device keys are peer bytes: anything but key lines, or
// more of them than allowed, is refused whole.
TEST(FleetKeys, ParsingRefusesWhatIsNotKeyLines) {
  // The fields are a 16-digit hex hash, online, match, lastSeen, firstSeen, connections and
  // commands, as the assertions below read them back.
  const std::string good = "00000000000000ff 1 0 1700000000000 1600000000000 3 4\n";
  struct Case {
    std::string text;
    bool ok;
  };
  // The limit passed below is 2 keys. Empty text parses to no keys, while three good lines are
  // refused whole.
  const Case cases[] = {
      {"", true},
      {good, true},
      {good + good, true},
      {good.substr(0, good.size() - 1), false},                 // no line feed
      {"zz00000000000000 1 0 1 1 1 1\n", false},               // not hex
      {"00000000000000ff 2 0 1 1 1 1\n", false},               // online is 0 or 1
      {"00000000000000ff 1 0 1 1 1\n", false},                 // a field short
      {"00000000000000ff 1 0 1 1 1 1 9\n", false},             // a field more
      {"00000000000000ff  1 0 1 1 1 1\n", false},              // an empty field
      {"00000000000000ff 1 0 99999999999999999999 1 1 1\n", false},  // out of range
      {good + good + good, false},                               // more than allowed
  };
  for (const Case& c : cases) {
    std::vector<inventory::FleetKey> keys;
    EXPECT_EQ(inventory::ParseFleetKeys(c.text, 2, &keys), c.ok) << c.text;
  }
  std::vector<inventory::FleetKey> keys;
  ASSERT_TRUE(inventory::ParseFleetKeys(good, 2, &keys));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].hash, 0xffu);
  EXPECT_TRUE(keys[0].online);
  EXPECT_FALSE(keys[0].match);
  EXPECT_EQ(keys[0].lastSeen, 1700000000000);
  EXPECT_EQ(keys[0].firstSeen, 1600000000000);
  EXPECT_EQ(keys[0].connections, 3);
  EXPECT_EQ(keys[0].commands, 4);
}

// The merge of one device known to three nodes: online anywhere is online;
// the winner (online, else latest) decides the search; the earliest and
// latest rows are named for placing the device.
TEST(FleetKeys, TheMergeOfOneDevice) {
  // A is offline and matches, at 500/100 with 1 connection and 2 commands. B is online and does
  // not match, at 300/200 with 4 and 0. C is offline and matches, at 900/50 with 1 and 1. B wins
  // because it is online, and the device takes B's match. lastSeen is the highest, 900 from C.
  // firstSeen is the lowest, 50 from C. Connections add to 1 + 4 + 1 = 6 and commands to 2 + 0 + 1
  // = 3.
  const std::uint64_t h = inventory::SnHash("SN-1");
  inventory::FleetMerge merge;
  merge.Add("A", {{h, false, true, 500, 100, 1, 2}});
  merge.Add("B", {{h, true, false, 300, 200, 4, 0}});
  merge.Add("C", {{h, false, true, 900, 50, 1, 1}, {inventory::SnHash("SN-2"), false, true, 10, 10, 1, 0}});
  const inventory::FleetMerge::Device* d = merge.Find("SN-1");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->online);
  EXPECT_EQ(d->winner, "B");
  EXPECT_FALSE(d->match);  // B's address does not match
  EXPECT_EQ(d->lastSeen, 900);
  EXPECT_EQ(d->latest, "C");
  EXPECT_EQ(d->firstSeen, 50);
  EXPECT_EQ(d->earliest, "C");
  EXPECT_EQ(d->connections, 6);
  EXPECT_EQ(d->commands, 3);
  EXPECT_EQ(merge.Find("SN-3"), nullptr);
  std::int64_t all = 0, online = 0;
  merge.Count(&all, &online);
  EXPECT_EQ(all, 1);  // SN-1 does not match; SN-2 does, offline
  EXPECT_EQ(online, 0);
}

TEST_F(InventoryApiTest, TheListsQueryOptions) {
  Start();
  // Registered one after the other (first_seen in this order); two leave.
  const std::vector<std::string> sns{"CD-003", "AB-001", "=x,y", "ab-002", "XY-004"};
  std::vector<std::unique_ptr<FakeDevice>> devices;
  for (std::size_t i = 0; i < sns.size(); ++i) {
    devices.push_back(std::make_unique<FakeDevice>());
    Register(*devices.back(), sns[i]);
    ASSERT_TRUE(Counted(static_cast<int>(i + 1), 0)) << sns[i];
  }
  devices[0]->Close();  // CD-003
  devices[4]->Close();  // XY-004
  ASSERT_TRUE(Counted(3, 2));

  // The default sort is by serial in byte order: '=' sorts before upper case, and upper case
  // before lower case. A search ignores case, which is why "aB-00" finds both serials. The
  // loopback address matches every device.
  const struct {
    const char* query;
    std::vector<std::string> sns;
    int total;
    bool more;
  } cases[] = {
      {"state=online", {"=x,y", "AB-001", "ab-002"}, 3, false},
      {"state=offline", {"CD-003", "XY-004"}, 2, false},
      {"state=all", {"=x,y", "AB-001", "CD-003", "XY-004", "ab-002"}, 5, false},
      {"state=all&order=desc", {"ab-002", "XY-004", "CD-003", "AB-001", "=x,y"}, 5, false},
      {"state=all&sort=first_seen", {"CD-003", "AB-001", "=x,y", "ab-002", "XY-004"}, 5, false},
      {"state=all&sort=first_seen&order=desc", {"XY-004", "ab-002", "=x,y", "AB-001", "CD-003"}, 5, false},
      {"state=offline&sort=last_seen&order=desc", {"XY-004", "CD-003"}, 2, false},
      {"state=all&q=ab", {"AB-001", "ab-002"}, 2, false},
      {"state=all&q=aB-00", {"AB-001", "ab-002"}, 2, false},
      {"state=offline&q=xy", {"XY-004"}, 1, false},
      {"state=all&q=127.0.0.1", {"=x,y", "AB-001", "CD-003", "XY-004", "ab-002"}, 5, false},
      {"state=all&q=nothing", {}, 0, false},
      {"state=all&limit=2", {"=x,y", "AB-001"}, 5, true},
      {"state=all&sort=address&limit=1", {}, 5, true},  // addresses differ by port only: any one row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    json page = GetJson(std::string("/v1/devices?") + c.query);
    // The sort=address rows are not compared because the addresses share the host and differ only
    // by port.
    if (std::string(c.query).find("sort=address") == std::string::npos) {
      EXPECT_EQ(Sns(page), c.sns);
    }
    EXPECT_EQ(page["total"], c.total);
    EXPECT_EQ(!page["next"].is_null(), c.more);
    for (const auto& d : page["devices"]) {
      const bool online = d["online"].get<bool>();
      EXPECT_TRUE(d.contains("first_seen") && d.contains("last_seen") && d.contains("last_address")) << d.dump();
      // last_reason appears only for offline rows, and socket only for online ones.
      EXPECT_EQ(d.contains("last_reason"), !online) << d.dump();
      EXPECT_EQ(d.contains("socket"), online) << d.dump();  // the connection's fields, when connected
    }
  }

  // Every page from the cursors, in both directions of each order: the same rows as one page.
  for (const char* order : {"sn", "last_seen", "first_seen", "address"}) {
    for (const char* dir : {"asc", "desc"}) {
      SCOPED_TRACE(std::string(order) + " " + dir);
      const std::string base = std::string("/v1/devices?state=all&sort=") + order + "&order=" + dir;
      const std::vector<std::string> whole = Sns(GetJson(base));
      std::vector<std::string> paged;
      std::string after;
      for (int i = 0; i < 10; ++i) {
        json page = GetJson(base + "&limit=2" + (after.empty() ? "" : "&after=" + PercentEncode(after)));
        for (const auto& sn : Sns(page)) paged.push_back(sn);
        if (page["next"].is_null()) break;
        after = page["next"].get<std::string>();
      }
      EXPECT_EQ(paged, whole);
      EXPECT_EQ(whole.size(), 5u);
    }
  }

  // Refusals.
  for (const char* bad : {"state=gone", "state=all&sort=size", "state=all&order=up", "state=all&format=xml",
                          "state=all&limit=x", "state=all&after=zzz", "state=all&sort=sn&after=l.1.41",
                          "state=all&sort=last_seen&after=l.x.41", "state=all&after=s..4g"}) {
    // Unknown values, a non-numeric limit and malformed `after` cursors are all answered with 400.
    SCOPED_TRACE(bad);
    EXPECT_EQ(Get(std::string("/v1/devices?") + bad).status, 400u);
  }

  // Today's list, without the new options: the devices connected here, as before.
  json today = GetJson("/v1/devices");
  EXPECT_EQ(Sns(today), (std::vector<std::string>{"=x,y", "AB-001", "ab-002"}));
  EXPECT_TRUE(today.contains("offset"));
  EXPECT_FALSE(today.contains("counts"));

  // CSV: the same rows, quoted, with formulas defused.
  Reply csv = Get("/v1/devices?state=all&format=csv&limit=3");
  EXPECT_EQ(csv.status, 200u);
  EXPECT_EQ(csv.contentType, "text/csv; charset=utf-8");
  std::vector<std::string> lines;
  // Text after the last CRLF is not taken as a line.
  for (std::size_t at = 0, end; (end = csv.body.find("\r\n", at)) != std::string::npos; at = end + 2) {
    lines.push_back(csv.body.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 4u) << csv.body;
  EXPECT_EQ(lines[0], "sn,online,last_address,last_seen,first_seen,connected_at,last_reason,connections,commands,"
                      "queued_bytes,node");
  EXPECT_EQ(lines[1].substr(0, 16), "\"'=x,y\",true,127");
  EXPECT_EQ(lines[2].substr(0, 12), "AB-001,true,");
  EXPECT_EQ(lines[3].substr(0, 13), "CD-003,false,");
}

TEST_F(InventoryApiTest, OneDeviceItsHistoryAndForgetting) {
  Start();
  FakeDevice a, b;
  Register(a, "ONLINE-1");
  Register(b, "GONE-2");
  ASSERT_TRUE(Counted(2, 0));
  b.Close();
  ASSERT_TRUE(Counted(1, 1));
  // The operator closes the other.
  EXPECT_EQ(Change(http::verb::delete_, "/v1/devices/ONLINE-1").status, 204u);
  ASSERT_TRUE(Counted(0, 2));

  json gone = GetJson("/v1/devices/GONE-2");
  EXPECT_EQ(gone["online"], false);
  EXPECT_EQ(gone["last_reason"], "peer");
  EXPECT_EQ(gone["connections"], 1);
  EXPECT_FALSE(gone.contains("socket"));
  EXPECT_EQ(GetJson("/v1/devices/ONLINE-1")["last_reason"], "operator");
  EXPECT_EQ(Get("/v1/devices/NEVER-SEEN").status, 404u);

  // History: newest first, a page at a time.
  json history = GetJson("/v1/devices/GONE-2/history");
  ASSERT_EQ(history["history"].size(), 3u) << history.dump();
  EXPECT_EQ(history["history"][0]["event"], "disconnected");
  EXPECT_EQ(history["history"][0]["reason"], "peer");
  EXPECT_EQ(history["history"][1]["event"], "registered");
  EXPECT_EQ(history["history"][2]["event"], "connected");
  EXPECT_FALSE(history["history"][2].contains("reason"));
  EXPECT_TRUE(history["next"].is_null());
  std::vector<std::string> events;
  std::string before;
  // A limit of 1 walks the three events newest first through the `before` cursor, ending when
  // `next` is null.
  for (int i = 0; i < 5; ++i) {
    json page = GetJson("/v1/devices/GONE-2/history?limit=1" + (before.empty() ? "" : "&before=" + before));
    ASSERT_LE(page["history"].size(), 1u);
    for (const auto& h : page["history"]) events.push_back(h["event"]);
    if (page["next"].is_null()) break;
    before = page["next"].get<std::string>();
  }
  EXPECT_EQ(events, (std::vector<std::string>{"disconnected", "registered", "connected"}));
  EXPECT_EQ(Get("/v1/devices/GONE-2/history?before=x").status, 400u);
  json commands = GetJson("/v1/devices/GONE-2/commands");
  EXPECT_TRUE(commands["commands"].empty());
  EXPECT_TRUE(commands["next"].is_null());

  // Forget: not while online, then gone with its history.
  FakeDevice again;
  Register(again, "ONLINE-1");
  ASSERT_TRUE(Counted(1, 1));
  Reply online = Change(http::verb::delete_, "/v1/devices/ONLINE-1?forget=1");
  EXPECT_EQ(online.status, 409u);
  EXPECT_EQ(online.Json()["error"], "the device is online");
  EXPECT_EQ(Change(http::verb::delete_, "/v1/devices/GONE-2?forget=1").status, 204u);
  EXPECT_EQ(Get("/v1/devices/GONE-2").status, 404u);
  EXPECT_TRUE(GetJson("/v1/devices/GONE-2/history")["history"].empty());
  EXPECT_EQ(Change(http::verb::delete_, "/v1/devices/GONE-2?forget=1").status, 404u);

  // The figures.
  ASSERT_TRUE(WaitUntil([&] {
    const std::string m = Get("/metrics").body;
    return MetricValue(m, "velmo_devices_known") == 1 && MetricValue(m, "velmo_devices_offline") == 0;
  }, 10s));
  const std::string m = Get("/metrics").body;
  EXPECT_EQ(MetricValue(m, "velmo_db_dropped_total"), 0);
  EXPECT_EQ(MetricValue(m, "velmo_db_up"), 1);
  EXPECT_GT(MetricValue(m, "velmo_db_size_bytes"), 0);
  EXPECT_GE(MetricValue(m, "velmo_db_queue_depth"), 0);
  EXPECT_GE(MetricValue(m, "velmo_db_write_latency_seconds{quantile=\"0.99\"}"), 0);
}

TEST_F(InventoryApiTest, WithoutTheInventoryOnlyTodaysListAnswers) {
  // Without a database, state=online is still answered from the live connections. Offline lists
  // and history get 503, an unknown serial gets 404, and the db figure is absent, which
  // MetricValue reports as -1.
  Init();  // --db off
  FakeDevice a;
  Register(a, "ONLY-1");
  EXPECT_EQ(Sns(GetJson("/v1/devices?state=online")), std::vector<std::string>{"ONLY-1"});
  EXPECT_EQ(Get("/v1/devices?state=offline").status, 503u);
  EXPECT_EQ(Get("/v1/devices/ONLY-1/history").status, 503u);
  EXPECT_EQ(Get("/v1/devices/NEVER").status, 404u);
  EXPECT_EQ(MetricValue(Get("/metrics").body, "velmo_db_up"), -1);  // no such figure
}

}  // namespace
}  // namespace velmo::test
