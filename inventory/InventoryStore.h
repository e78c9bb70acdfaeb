// CInventoryStore: the durable device inventory in one SQLite file.
//
// The devices that ever registered, their connection history and every
// command with its outcome are kept in an embedded SQLite database (schema:
// InventorySchema.h). Two threads own the file, each with its own connection:
//
//   velmo-db-write  runs the write jobs, batched: whatever is queued (at most
//                   Options::batchMaxJobs, waiting at most batchMaxMs for more)
//                   runs inside one transaction (WAL mode, synchronous=NORMAL);
//                   between batches it applies the retention in small deletes.
//   velmo-db-read   runs the queries of the routes on a read-only connection,
//                   which sees every committed batch.
//
// Device I/O threads and HTTP threads never wait for the disk: Write hands a
// job to a queue bounded in items and bytes and returns at once; when the
// queue is full the job is refused, counted as dropped and logged at most
// once a minute. A store that cannot be opened or written (read-only file,
// full disk, corrupt file) logs the reason (sqlite3_errmsg) at most once a
// minute, counts the lost jobs as failed and tries again later; the program
// keeps serving devices whatever the store does.
//
// The clock (ms since the epoch, UTC) is injectable: every time the store
// writes or compares (retention, the once-a-minute logs) comes from it.
//
// Thread safety: Write, WriteDurable, Read, GetFigures, NowMs, Enabled and
// Node may be called from any thread once Start has returned. Start and Stop
// are called by the owner's thread (the window thread in the program).
// Jobs and queries run on the store's own threads and must only use the
// sqlite3* they are given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ExecutorGate.h"

struct sqlite3;

namespace velmo::inventory {

class CInventoryStore {
 public:
  // Milliseconds since the epoch, UTC.
  using Clock = std::function<std::int64_t()>;
  // One line for the event log (already escaped for the log by the store).
  using LogSink = std::function<void(const std::string& line)>;
  using Job = std::function<void(sqlite3*)>;

  struct Options {
    std::string path;                         // the database file; "" = no store (every call refuses)
    int historyDays = 30;                     // history and command rows older than this are removed
    std::int64_t historyMaxRows = 10'000'000; // and at most this many of each, oldest removed first
    std::size_t maxQueueItems = 100'000;      // write jobs waiting
    std::size_t maxQueueBytes = 64u << 20;    // their declared bytes
    std::size_t maxReadQueue = 256;           // queries waiting
    std::size_t batchMaxJobs = 5'000;         // jobs in one transaction
    int batchMaxMs = 50;                      // how long a batch waits for more jobs
    int retryMs = 10'000;                     // a store that failed is opened again after this
    int retentionEveryMs = 60'000;            // the retention runs this often
    int retentionBatchRows = 2'000;           // rows removed by one delete
    int countEveryMs = 5'000;                 // the device counts of the figures are taken this often
    std::string node;                         // this node's id in the rows ("" alone)
    Clock clock;                              // empty: the system clock
    LogSink log;                              // empty: nothing logged
  };

  // What /metrics shows.
  struct Figures {
    bool enabled = false;
    bool healthy = false;               // open and the last batch committed
    std::size_t queueDepth = 0;         // write jobs waiting
    std::size_t queueBytes = 0;
    std::uint64_t dropped = 0;          // jobs refused because the queue was full
    std::uint64_t failed = 0;           // jobs lost because the store could not write them
    std::uint64_t committed = 0;        // jobs committed
    std::uint64_t readsRefused = 0;     // queries refused (queue full or store off)
    double writeLatencyP99 = 0;         // seconds from Write to its commit, p99 of the recent batches
    std::uint64_t sizeBytes = 0;        // the database file with its -wal
    std::int64_t devicesKnown = -1;     // rows of `devices` (-1 not counted yet), counted every few seconds
    std::int64_t devicesOnline = -1;    // of them online
  };

  explicit CInventoryStore(Options options);
  ~CInventoryStore();  // Stop()
  CInventoryStore(const CInventoryStore&) = delete;
  CInventoryStore& operator=(const CInventoryStore&) = delete;

  // Opens (or creates) the database, creates the schema, marks the devices an
  // earlier run left online as offline (reason "restart", with a history row
  // at their last frame) and starts both threads. Returns whether the file
  // opened; when it did not, the reason is logged, the threads run anyway and
  // the writer tries again every retryMs. Off (path ""): returns true and
  // starts nothing.
  bool Start();
  // Runs what is queued (bounded: at most one more batch's wait), stops both
  // threads, closes the connections. Queries still waiting are not run; their
  // `done` is still posted. Idempotent.
  void Stop();

  bool Enabled() const { return !options_.path.empty(); }
  const std::string& Node() const { return options_.node; }
  const std::string& Path() const { return options_.path; }
  std::int64_t NowMs() const;

  // Queues `job` (about `bytes` of data) for the writer's next batch; never
  // blocks. Returns false when the store is off or stopped, or the queue is
  // full (counted as dropped, logged at most once a minute).
  bool Write(std::size_t bytes, Job job);
  // Like Write; `committed(ok)` is then posted through `home` after the batch
  // holding the job committed (true) or failed (false). When Write would
  // return false, `committed(false)` is posted too, and false is returned.
  bool WriteDurable(std::size_t bytes, Job job, platform::GatePtr home, std::function<void(bool ok)> committed);
  // Runs `query` on the reader thread and posts `done` through `home`. When
  // the store is off or stopped, not open, or the read queue is full, `query`
  // is not run and `done` is still posted (callers answer 503); `*ran`, when
  // given, says which (written before `done` is posted; read it in `done`).
  void Read(Job query, platform::GatePtr home, std::function<void()> done, std::shared_ptr<bool> ran = {});

  Figures GetFigures() const;

  // Inside a job: the job found its statement failed (rc from SQLite). The
  // batch is then counted as failed, rolled back, and the reason logged.
  // For the writer's thread only.
  static void JobFailed(sqlite3* db, int rc);

  // Runs one retention pass now, on the writer (tests; the writer runs it by
  // itself every retentionEveryMs).
  void RetainNow();

 private:
  struct Pending {
    Job job;
    std::size_t bytes = 0;
    std::chrono::steady_clock::time_point queuedAt;
    platform::GatePtr home;
    std::function<void(bool)> committed;
  };
  struct Query {
    Job query;
    platform::GatePtr home;
    std::function<void()> done;
    std::shared_ptr<bool> ran;
  };

  void WriterLoop();
  void ReaderLoop();
  // Writer thread: opens the write connection and prepares the file; false
  // (reason logged) when it cannot.
  bool OpenWriter();
  void CloseWriter();
  bool OpenReader();
  // Under mutex_, after a job was queued: whether the writer must be woken.
  bool WakesWriter() const;
  // Writer thread: runs `batch` in one transaction; returns whether it committed.
  bool RunBatch(std::vector<Pending>& batch);
  // Writer thread: one round of small deletes; returns whether more remain.
  bool Retain();
  // Logs `what` at most once a minute for each `kind` (0 failures, 1 drops).
  void LogLimited(int kind, const std::string& what);
  // Writer thread: the file's size and the device counts into the figures.
  void Measure(bool counts);
  void NoteLatencies(const std::vector<Pending>& batch, std::chrono::steady_clock::time_point at);

  Options options_;

  mutable std::mutex mutex_;
  std::condition_variable writeCv_;
  std::condition_variable readCv_;
  std::deque<Pending> writes_;   // guarded by mutex_
  std::size_t writeBytes_ = 0;   // guarded by mutex_
  std::deque<Query> reads_;      // guarded by mutex_
  bool stopping_ = false;        // guarded by mutex_
  bool started_ = false;         // guarded by mutex_
  bool retainAsked_ = false;     // guarded by mutex_
  bool healthy_ = false;         // guarded by mutex_
  std::uint64_t dropped_ = 0;    // guarded by mutex_
  std::uint64_t failed_ = 0;     // guarded by mutex_
  std::uint64_t committed_ = 0;  // guarded by mutex_
  std::uint64_t readsRefused_ = 0;  // guarded by mutex_
  std::vector<double> latencies_;   // seconds, a ring of the recent jobs; guarded by mutex_
  std::size_t latencyNext_ = 0;     // guarded by mutex_
  std::int64_t lastLog_[2] = {0, 0};   // guarded by mutex_ (NowMs of the last line, by kind)
  std::uint64_t unlogged_[2] = {0, 0}; // guarded by mutex_ (lines not shown since)
  std::int64_t nextRetentionMs_ = 0;   // writer thread only
  std::int64_t nextOpenMs_ = 0;        // writer thread only
  std::int64_t nextCountMs_ = 0;       // writer thread only
  bool restartMarked_ = false;         // writer thread only
  std::uint64_t sizeBytes_ = 0;        // guarded by mutex_
  std::int64_t devicesKnown_ = -1;     // guarded by mutex_
  std::int64_t devicesOnline_ = -1;    // guarded by mutex_

  sqlite3* writer_ = nullptr;  // writer thread only (Start before the thread)
  sqlite3* reader_ = nullptr;  // reader thread only

  struct Threads;
  std::unique_ptr<Threads> threads_;
};

}  // namespace velmo::inventory
