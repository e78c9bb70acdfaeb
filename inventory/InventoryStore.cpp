/*
 * Runs inventory writes and reads on two threads, each with its own SQLite connection. Write and
 * WriteDurable queue jobs under mutex_, bounded by count and bytes. WriterLoop runs up to
 * batchMaxJobs of them in one transaction with a savepoint each (RunBatch), posts each durable
 * job's result to its gate, and between batches deletes old rows (Retain) and refreshes the
 * figures (Measure). Read queues queries that ReaderLoop runs on a read-only connection. Stop lets
 * the writer drain its queue and answers reads not yet run as not run.
 */
#include "inventory/InventoryStore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "inventory/InventorySchema.h"
#include "inventory/Sql.h"
#include "platform/LogText.h"
#include "platform/ThreadCheck.h"

namespace velmo::inventory {

namespace {

// The first failure reported by a job of the batch running on this thread.
thread_local int t_jobRc = SQLITE_OK;
// The message of that first failure. Both values are thread_local, so the writer's and the
// reader's reports never mix.
thread_local std::string t_jobError;

// GetFigures takes the p99 over these last 2048 job latencies.
constexpr std::size_t kLatencyRing = 2048;
// At most one log line of each kind a minute.
constexpr std::int64_t kLogEveryMs = 60'000;

// Failures of the file itself rather than of one job's statement.
bool StorageError(int rc) {
  // rc & 0xff takes the primary code out of an extended one (OpenWriter turns extended codes on),
  // e.g. SQLITE_IOERR_WRITE counts as SQLITE_IOERR. These codes end the whole batch; any other
  // code undoes only its own job.
  switch (rc & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

std::uint64_t FileSize(const std::string& path) {
  struct stat st {};
  // Zero when stat fails, e.g. for a -wal file that does not exist.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

struct CInventoryStore::Threads {
  std::thread writer;
  std::thread reader;
};

CInventoryStore::CInventoryStore(Options options) : options_(std::move(options)) {
  latencies_.reserve(kLatencyRing);
}

CInventoryStore::~CInventoryStore() { Stop(); }

std::int64_t CInventoryStore::NowMs() const {
  // A clock given in the options replaces the system clock for every time this class takes, so
  // retries, retention and log pacing all follow it.
  if (options_.clock) return options_.clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void CInventoryStore::JobFailed(sqlite3* db, int rc) {
  // Only the first failure of a batch is kept. An SQLITE_OK passed in is still recorded as
  // SQLITE_ERROR, so a report is never lost, and without a connection the message comes from the
  // code alone.
  if (t_jobRc != SQLITE_OK) return;
  t_jobRc = rc == SQLITE_OK ? SQLITE_ERROR : rc;
  t_jobError = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
}

void CInventoryStore::LogLimited(int kind, const std::string& what) {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::int64_t now = NowMs();
    // kind selects the slots in lastLog_ and unlogged_. A line within 60 s of the last one of its
    // kind is only counted, and the next line printed says how many were held back; the callback
    // runs outside the mutex.
    if (lastLog_[kind] != 0 && now - lastLog_[kind] < kLogEveryMs) {
      ++unlogged_[kind];
      return;
    }
    lastLog_[kind] = now;
    line = "inventory: " + what;
    if (unlogged_[kind]) line += " (" + std::to_string(unlogged_[kind]) + " like it not shown)";
    unlogged_[kind] = 0;
  }
  if (options_.log) options_.log(EscapeLogText(line));
}

bool CInventoryStore::Start() {
  // A disabled store reports success. A second Start only returns the current health. The threads
  // start even when the writer fails to open, and WriterLoop tries again after retryMs.
  if (!Enabled()) return true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return healthy_;
    started_ = true;
  }
  bool opened = OpenWriter();
  threads_ = std::make_unique<Threads>();
  threads_->writer = std::thread([this] {
    platform::NameCurrentThread("velmo-db-write");
    WriterLoop();
  });
  threads_->reader = std::thread([this] {
    platform::NameCurrentThread("velmo-db-read");
    ReaderLoop();
  });
  return opened;
}

void CInventoryStore::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first Stop acts. The writer connection is closed after its thread has joined, since
    // only that thread used it.
    if (stopping_) return;
    stopping_ = true;
  }
  writeCv_.notify_all();
  readCv_.notify_all();
  if (threads_) {
    if (threads_->writer.joinable()) threads_->writer.join();
    if (threads_->reader.joinable()) threads_->reader.join();
  }
  CloseWriter();
}

bool CInventoryStore::OpenWriter() {
  // Set before the attempt, so a failed open is retried no sooner than retryMs later.
  nextOpenMs_ = NowMs() + options_.retryMs;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(options_.path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  std::string error;
  if (rc != SQLITE_OK) {
    error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  } else {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_extended_result_codes(db, 1);
    // WAL: the reader never waits for the writer, a commit is one append.
    std::string mode;
    bool failed = false;
    {
      CStatement wal(db, "PRAGMA journal_mode=WAL");
      if (wal.Next()) mode = wal.ColText(0);
      failed = wal.Failed();
    }
    // journal_mode returns the mode in force, so anything but "wal" means the switch did not
    // happen.
    if (mode != "wal") {
      error = failed ? sqlite3_errmsg(db) : "the file cannot be put in WAL mode (" + mode + ")";
    } else if (!Exec(db, "PRAGMA synchronous=NORMAL") || !Exec(db, "PRAGMA foreign_keys=OFF")) {
      error = sqlite3_errmsg(db);
    } else if (!CreateSchema(db, &error)) {
    } else if (!restartMarked_) {
      // Runs only on the first successful open; a reopen after a failure must not turn this run's
      // own online devices offline.
      if (MarkRestart(db, options_.node, &error) >= 0) {
        restartMarked_ = true;
        error.clear();
      }
    }
  }
  // Reports from the statements above belong to no batch.
  t_jobRc = SQLITE_OK;
  if (!error.empty()) {
    // On any failure the connection is closed and writer_ stays null, which WriterLoop reads as
    // "reopen later".
    ForgetStatements(db);
    sqlite3_close_v2(db);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      healthy_ = false;
    }
    LogLimited(0, "cannot open " + options_.path + ": " + error);
    return false;
  }
  writer_ = db;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    healthy_ = true;
  }
  // The device counts are read at once, so the figures match the file from the first moment.
  Measure(true);
  return true;
}

void CInventoryStore::CloseWriter() {
  if (!writer_) return;
  ForgetStatements(writer_);
  sqlite3_close_v2(writer_);
  writer_ = nullptr;
}

bool CInventoryStore::OpenReader() {
  // The reader opens on the first query and stays open. When an open fails, the handle
  // sqlite3_open_v2 returned is closed and the next query tries again.
  if (reader_) return true;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(options_.path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    ForgetStatements(db);
    sqlite3_close_v2(db);
    return false;
  }
  sqlite3_busy_timeout(db, 2000);
  reader_ = db;
  return true;
}

bool CInventoryStore::WakesWriter() const {
  // The writer waits for a first job, then for a full batch (or its time):
  // only those two moments can end its wait. Waking it for every job would
  // cost a context switch a record.
  return writes_.size() == 1 || writes_.size() == options_.batchMaxJobs;
}

bool CInventoryStore::Write(std::size_t bytes, Job job) {
  if (!Enabled() || !job) return false;
  bool full = false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_ || stopping_) return false;
    // A job that would exceed either bound is dropped rather than waited for, so Write never
    // blocks on the writer.
    if (writes_.size() >= options_.maxQueueItems || writeBytes_ + bytes > options_.maxQueueBytes) {
      ++dropped_;
      full = true;
    } else {
      // No gate and no callback: a plain write gets no report of its commit.
      writes_.push_back(Pending{std::move(job), bytes, std::chrono::steady_clock::now(), nullptr, {}});
      writeBytes_ += bytes;
      wake = WakesWriter();
    }
  }
  if (full) {
    LogLimited(1, "the write queue is full (" + std::to_string(options_.maxQueueItems) + " records or " +
                      std::to_string(options_.maxQueueBytes) + " bytes): records dropped");
    return false;
  }
  if (wake) writeCv_.notify_one();
  return true;
}

bool CInventoryStore::WriteDurable(std::size_t bytes, Job job, platform::GatePtr home,
                                   std::function<void(bool)> committed) {
  bool queued = false;
  bool full = false;
  bool wake = false;
  if (Enabled() && job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_ && !stopping_) {
      if (writes_.size() >= options_.maxQueueItems || writeBytes_ + bytes > options_.maxQueueBytes) {
        ++dropped_;
        full = true;
      } else {
        writes_.push_back(Pending{std::move(job), bytes, std::chrono::steady_clock::now(), home, committed});
        writeBytes_ += bytes;
        queued = true;
        wake = WakesWriter();
      }
    }
  }
  if (full) {
    LogLimited(1, "the write queue is full (" + std::to_string(options_.maxQueueItems) + " records or " +
                      std::to_string(options_.maxQueueBytes) + " bytes): records dropped");
  }
  if (queued) {
    if (wake) writeCv_.notify_one();
    return true;
  }
  // A durable job that was not queued (disabled, stopped, full, or empty) still gets its answer:
  // committed(false) is posted to its gate.
  if (home && committed) home->Post([committed] { committed(false); });
  return false;
}

void CInventoryStore::Read(Job query, platform::GatePtr home, std::function<void()> done, std::shared_ptr<bool> ran) {
  bool queued = false;
  if (Enabled() && query) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Refused once reads_ holds maxReadQueue. A refused query sets *ran to false, and done is
    // posted at once when home and done are given.
    if (started_ && !stopping_ && reads_.size() < options_.maxReadQueue) {
      reads_.push_back(Query{std::move(query), home, done, ran});
      queued = true;
    } else {
      ++readsRefused_;
    }
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    ++readsRefused_;
  }
  if (queued) {
    readCv_.notify_one();
    return;
  }
  if (ran) *ran = false;
  if (home && done) home->Post(std::move(done));
}

void CInventoryStore::RetainNow() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // This only sets a flag; the writer runs retention on its next round.
    retainAsked_ = true;
  }
  writeCv_.notify_one();
}

CInventoryStore::Figures CInventoryStore::GetFigures() const {
  Figures f;
  f.enabled = Enabled();
  std::vector<double> lat;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    f.healthy = healthy_;
    f.queueDepth = writes_.size();
    f.queueBytes = writeBytes_;
    f.dropped = dropped_;
    f.failed = failed_;
    f.committed = committed_;
    f.readsRefused = readsRefused_;
    f.sizeBytes = sizeBytes_;
    f.devicesKnown = devicesKnown_;
    f.devicesOnline = devicesOnline_;
    lat = latencies_;
  }
  if (!lat.empty()) {
    // The p99 index. 2048 latencies give k = 2027; up to 100 latencies give k = size - 1, the
    // largest; a single one gives 0. nth_element works on the copy, outside the mutex.
    std::size_t k = std::min(lat.size() - 1, (lat.size() * 99) / 100);
    std::nth_element(lat.begin(), lat.begin() + static_cast<std::ptrdiff_t>(k), lat.end());
    f.writeLatencyP99 = lat[k];
  }
  return f;
}

void CInventoryStore::NoteLatencies(const std::vector<Pending>& batch, std::chrono::steady_clock::time_point at) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Pending& p : batch) {
    double s = std::chrono::duration<double>(at - p.queuedAt).count();
    // The ring fills to kLatencyRing, then each new latency overwrites the oldest, with
    // latencyNext_ cycling from 0 to 2047.
    if (latencies_.size() < kLatencyRing) {
      latencies_.push_back(s);
    } else {
      latencies_[latencyNext_] = s;
      latencyNext_ = (latencyNext_ + 1) % kLatencyRing;
    }
  }
}

void CInventoryStore::Measure(bool counts) {
  std::uint64_t size = FileSize(options_.path) + FileSize(options_.path + "-wal");
  std::int64_t known = -1, online = -1;
  // With counts false, only the size is refreshed; the device counts keep their last values, since
  // known stays -1.
  if (counts && writer_) {
    CStatement all(writer_, "SELECT count(*), coalesce(sum(online), 0) FROM devices");
    if (all.Next()) {
      known = all.ColInt(0);
      online = all.ColInt(1);
    }
    // A failed count is not a job failure, so its report is dropped.
    t_jobRc = SQLITE_OK;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  sizeBytes_ = size;
  if (known >= 0) {
    devicesKnown_ = known;
    devicesOnline_ = online;
  }
}

bool CInventoryStore::RunBatch(std::vector<Pending>& batch) {
  // A report left over from earlier work would otherwise be blamed on the first job.
  t_jobRc = SQLITE_OK;
  t_jobError.clear();
  // BEGIN IMMEDIATE takes the write lock at the start, so a lock conflict fails here, after the
  // busy timeout, rather than midway through the jobs.
  if (!Exec(writer_, "BEGIN IMMEDIATE")) {
    return false;
  }
  // Each job within a savepoint: a job whose own statement is wrong (a
  // constraint, a bad value) is undone alone; a failure of the file ends
  // the batch.
  CStatement save(writer_, "SAVEPOINT job");
  CStatement release(writer_, "RELEASE job");
  CStatement undo(writer_, "ROLLBACK TO job");
  std::size_t jobFailures = 0;
  std::string jobError;
  // If any of the three savepoint statements cannot be prepared, no job runs and the batch is
  // lost.
  bool storage = !save.Ok() || !release.Ok() || !undo.Ok();
  for (std::size_t i = 0; i < batch.size() && !storage; ++i) {
    save.Reset();
    if (!save.Run()) {
      storage = true;
      break;
    }
    batch[i].job(writer_);
    int rc = t_jobRc;
    // When SQLite has rolled back the whole transaction, the connection is in autocommit again.
    // That counts as a failure even without a report, because the jobs before this one are gone.
    if (rc == SQLITE_OK && sqlite3_get_autocommit(writer_)) rc = SQLITE_ABORT;  // the transaction was rolled back
    if (rc != SQLITE_OK) {
      // A storage code or a lost transaction loses the whole batch; any other failure undoes this
      // job alone. ROLLBACK TO keeps the savepoint, so RELEASE is still needed. E.g. of 10 jobs
      // where the 4th breaks a constraint, 9 commit and failed_ grows by 1.
      if (StorageError(rc) || sqlite3_get_autocommit(writer_)) {
        storage = true;
        break;
      }
      ++jobFailures;
      jobError = t_jobError;
      t_jobRc = SQLITE_OK;
      undo.Reset();
      release.Reset();
      if (!undo.Run() || !release.Run()) storage = true;
      continue;
    }
    release.Reset();
    if (!release.Run()) storage = true;
  }
  if (!storage) {
    if (sqlite3_exec(writer_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      JobFailed(writer_, sqlite3_errcode(writer_));
      storage = true;
    }
  }
  if (storage) {
    std::string reason = t_jobError.empty() ? std::string(sqlite3_errmsg(writer_)) : t_jobError;
    // ROLLBACK runs only while a transaction is still open.
    if (!sqlite3_get_autocommit(writer_)) sqlite3_exec(writer_, "ROLLBACK", nullptr, nullptr, nullptr);
    t_jobRc = SQLITE_OK;
    LogLimited(0, "cannot write " + options_.path + ": " + reason + " (" + std::to_string(batch.size()) +
                      " records lost)");
    // False makes WriterLoop count the whole batch as failed and close the connection.
    return false;
  }
  if (jobFailures) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      failed_ += jobFailures;
    }
    LogLimited(0, std::to_string(jobFailures) + " records not written: " + jobError);
  }
  return true;
}

bool CInventoryStore::Retain() {
  if (!writer_) return false;
  // historyDays converted to ms, e.g. 30 days put the cutoff 2,592,000,000 ms before now.
  const std::int64_t cutoff = NowMs() - static_cast<std::int64_t>(options_.historyDays) * 86'400'000;
  // At least 1, so each DELETE removes something whenever rows are due.
  const std::int64_t chunk = std::max(1, options_.retentionBatchRows);
  bool more = false;
  // Each delete is its own small transaction, so a batch of records never
  // waits behind a large one. Pending commands are kept until decided.
  static const char* const kByAge[] = {
      "DELETE FROM history WHERE id IN (SELECT id FROM history WHERE at < ?1 ORDER BY at LIMIT ?2)",
      "DELETE FROM commands WHERE rowid IN (SELECT rowid FROM commands WHERE at < ?1 AND outcome <> 'pending'"
      " ORDER BY at LIMIT ?2)",
  };
  for (const char* sql : kByAge) {
    CStatement del(writer_, sql);
    del.Int(1, cutoff).Int(2, chunk);
    // A delete that removed a full chunk may have left more behind. E.g. with a chunk of 1000,
    // deleting 1000 sets more, while deleting 400 does not.
    if (del.Run() && sqlite3_changes(writer_) >= chunk) more = true;
  }
  // At most historyMaxRows: rowids grow with each insert, so the rows below
  // max(rowid) - historyMaxRows are the oldest beyond the bound.
  static const char* const kByCount[] = {
      "DELETE FROM history WHERE id IN (SELECT id FROM history WHERE id <= (SELECT max(id) FROM history) - ?1"
      " ORDER BY id LIMIT ?2)",
      "DELETE FROM commands WHERE rowid IN (SELECT rowid FROM commands WHERE rowid <= (SELECT max(rowid) FROM commands)"
      " - ?1 AND outcome <> 'pending' ORDER BY rowid LIMIT ?2)",
  };
  for (const char* sql : kByCount) {
    CStatement del(writer_, sql);
    // With max id 150,000 and historyMaxRows 100,000, ids up to 50,000 go, one chunk at a time.
    // Commands that are still pending are skipped, so they can exceed the bound.
    del.Int(1, options_.historyMaxRows).Int(2, chunk);
    if (del.Run() && sqlite3_changes(writer_) >= chunk) more = true;
  }
  // A failed round is logged once and not repeated at once.
  if (t_jobRc != SQLITE_OK) {
    LogLimited(0, "cannot remove old rows from " + options_.path + ": " + t_jobError);
    t_jobRc = SQLITE_OK;
    more = false;
  }
  nextRetentionMs_ = more ? NowMs() : NowMs() + options_.retentionEveryMs;
  return more;
}

void CInventoryStore::WriterLoop() {
  // Retention runs on the first round that has an open writer.
  nextRetentionMs_ = NowMs();
  std::vector<Pending> batch;
  for (;;) {
    bool retain = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The 500 ms limit also wakes an idle loop, so retention, counting and reopening still
      // happen when nothing is queued.
      writeCv_.wait_for(lock, std::chrono::milliseconds(500),
                        [this] { return stopping_ || retainAsked_ || !writes_.empty(); });
      // E.g. with batchMaxJobs 100 and 3 jobs queued, it waits up to batchMaxMs for 97 more, and
      // Write's notify at the 100th ends the wait early.
      if (!writes_.empty() && !stopping_ && writes_.size() < options_.batchMaxJobs) {
        // Give the batch a moment to fill: one transaction for many records.
        writeCv_.wait_for(lock, std::chrono::milliseconds(options_.batchMaxMs),
                          [this] { return stopping_ || writes_.size() >= options_.batchMaxJobs; });
      }
      // At stop the loop keeps going until the queue is empty, so every queued job is either run
      // or reported failed before the thread ends.
      if (stopping_ && writes_.empty()) break;
      std::size_t n = std::min(writes_.size(), options_.batchMaxJobs);
      batch.clear();
      for (std::size_t i = 0; i < n; ++i) {
        writeBytes_ -= writes_.front().bytes;
        batch.push_back(std::move(writes_.front()));
        writes_.pop_front();
      }
      retain = retainAsked_;
      retainAsked_ = false;
    }
    // The reopen comes before the batch, so jobs taken while the file was closed can still run; if
    // it stays closed, they are counted as failed.
    if (!writer_ && NowMs() >= nextOpenMs_) OpenWriter();
    bool ok = false;
    if (!batch.empty()) {
      if (writer_) ok = RunBatch(batch);
      auto at = std::chrono::steady_clock::now();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // healthy_ follows the result of the last batch.
        healthy_ = ok;
        if (ok) {
          committed_ += batch.size();
        } else {
          failed_ += batch.size();
        }
      }
      if (ok) {
        NoteLatencies(batch, at);
      } else if (writer_) {
        // The file failed: open it again later (a read-only or corrupt file
        // may have been mended meanwhile).
        CloseWriter();
        nextOpenMs_ = NowMs() + options_.retryMs;
      } else {
        LogLimited(0, "cannot write " + options_.path + ": the file is not open (" + std::to_string(batch.size()) +
                          " records lost)");
      }
      for (Pending& p : batch) {
        // Each durable job's callback is posted to its own gate with the batch's result.
        if (p.home && p.committed) p.home->Post([cb = std::move(p.committed), ok] { cb(ok); });
      }
      batch.clear();
    }
    std::int64_t now = NowMs();
    // True means rows remain. The flag ends the next wait at once, but the records already queued
    // are batched first.
    if (writer_ && (retain || now >= nextRetentionMs_) && Retain()) {
      std::lock_guard<std::mutex> lock(mutex_);
      retainAsked_ = true;  // the next round without waiting, after what is queued
    }
    // Full counts run every countEveryMs; between them, each committed batch refreshes only the
    // size.
    if (writer_ && now >= nextCountMs_) {
      Measure(true);
      nextCountMs_ = now + options_.countEveryMs;
    } else if (ok) {
      Measure(false);
    }
  }
  // Make the WAL's content part of the file for the next run.
  if (writer_) sqlite3_wal_checkpoint_v2(writer_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

void CInventoryStore::ReaderLoop() {
  for (;;) {
    Query q;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      readCv_.wait(lock, [this] { return stopping_ || !reads_.empty(); });
      // At stop the loop leaves even with queries waiting; those are answered below.
      if (stopping_) break;
      q = std::move(reads_.front());
      reads_.pop_front();
    }
    bool ran = false;
    if (OpenReader()) {
      // Reset before and after the query, so no report carries from one query into the next.
      t_jobRc = SQLITE_OK;
      q.query(reader_);
      t_jobRc = SQLITE_OK;
      ran = true;
    } else {
      LogLimited(0, "cannot read " + options_.path + ": the file cannot be opened");
    }
    // Tells the caller whether its query ran, before done is posted.
    if (q.ran) *q.ran = ran;
    if (q.home && q.done) q.home->Post(std::move(q.done));
  }
  // Queries still waiting are answered as not run.
  std::deque<Query> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read refuses new queries once stopping_ is set, so nothing arrives after this swap.
    left.swap(reads_);
  }
  for (Query& q : left) {
    if (q.ran) *q.ran = false;
    if (q.home && q.done) q.home->Post(std::move(q.done));
  }
  // The reader connection is closed on the thread that used it.
  if (reader_) {
    ForgetStatements(reader_);
    sqlite3_close_v2(reader_);
    reader_ = nullptr;
  }
}

}  // namespace velmo::inventory
