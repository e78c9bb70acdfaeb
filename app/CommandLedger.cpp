/*
 * Keeps commands for devices that are not connected: each SN has a line of waiting texts in
 * memory, bounded per SN and in total, and every change of status is counted, published as a
 * device event and written to the store's commands table. AddPending writes the row durably and
 * only then puts the text in its line and answers the caller. Claim takes a whole line out when
 * the device can take it, expires what is due, and marks the rest delivered before handing them
 * over; Return puts undelivered texts back at the front. Load refills the lines from this node's
 * pending rows, and ExpireDue sweeps out what is due. lines_, lineBytes_, texts_, bytes_ and
 * earliestExpiry_ change only under lock_. held_ mirrors texts_ for reads that take no lock, and
 * the holding hook is told whenever an SN's line appears or empties.
 */
#include "app/CommandLedger.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "inventory/InventoryStore.h"
#include "inventory/Sql.h"
#include "socketserver/DeviceEvents.h"

namespace velmo {

namespace {

using inventory::CStatement;

// The bytes a row declares to the store's queue: its texts and a little more.
std::size_t RowBytes(const std::string& sn, const std::string& text) { return sn.size() + text.size() + 128; }

// Only these four statuses become device events; Record and Note still count and store any status.
bool Announced(CommandStatus s) {
  return s == CommandStatus::Pending || s == CommandStatus::Delivered || s == CommandStatus::Expired ||
         s == CommandStatus::Dropped;
}

}  // namespace

// The store and the events sink may each be null; every use checks them. An empty clock falls back
// to the wall clock.
CCommandLedger::CCommandLedger(std::shared_ptr<inventory::CInventoryStore> store, CDeviceEvents* events,
                               std::string node, Limits limits, Clock clock)
    : store_(std::move(store)), events_(events), node_(std::move(node)), limits_(limits), clock_(std::move(clock)) {}

// Milliseconds since the epoch, from the injected clock when one is set, so tests can control
// expiry.
std::int64_t CCommandLedger::Now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Returns before building an event when nobody subscribes, so statuses cost nothing to announce
// when no one listens.
void CCommandLedger::Publish(const std::string& id, const std::string& sn, CommandStatus status, std::int64_t atMs) {
  if (!events_ || !Announced(status) || !events_->HasSubscribers()) return;
  DeviceEvent e;
  e.kind = DeviceEvent::Command;
  e.sn = sn;
  e.commandId = id;
  e.status = CommandStatusName(status);
  e.atMs = atMs;
  events_->Publish(e);
}

// An upsert: if the id already exists, only outcome and decided_at change, and the first text,
// source and time are kept. An expiry of zero or less is stored as NULL. The write is queued with
// Write, so the caller does not wait for it.
void CCommandLedger::Insert(const CommandRecord& r, std::int64_t expiresAtMs) {
  if (!store_ || !store_->Enabled()) return;
  store_->Write(RowBytes(r.sn, r.text), [r, expiresAtMs, node = node_](sqlite3* db) {
    CStatement insert(db,
                      "INSERT INTO commands(id, sn, source, text, at, outcome, decided_at, expires_at, node) "
                      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) "
                      "ON CONFLICT(id) DO UPDATE SET outcome = excluded.outcome, decided_at = excluded.decided_at");
    insert.Text(1, r.id).Blob(2, r.sn).Text(3, CommandSourceName(r.source)).Blob(4, r.text).Int(5, r.atMs);
    insert.Text(6, CommandStatusName(r.status)).Int(7, r.decidedAtMs);
    if (expiresAtMs > 0) {
      insert.Int(8, expiresAtMs);
    } else {
      insert.Null(8);
    }
    insert.Text(9, node).Run();
    CStatement count(db, "UPDATE devices SET commands = commands + 1 WHERE sn = ?");
    count.Blob(1, r.sn).Run();
  });
}

// Changes only the outcome of the row with this id; an id with no row makes the UPDATE match
// nothing. The SN is used only for the event.
void CCommandLedger::Note(const std::string& id, const std::string& sn, CommandStatus status, std::int64_t atMs) {
  totals_[static_cast<int>(status)].fetch_add(1, std::memory_order_relaxed);
  Publish(id, sn, status, atMs);
  if (!store_ || !store_->Enabled()) return;
  store_->Write(RowBytes("", id), [id, status, atMs](sqlite3* db) {
    CStatement update(db, "UPDATE commands SET outcome = ?, decided_at = ? WHERE id = ?");
    update.Text(1, CommandStatusName(status)).Int(2, atMs).Text(3, id).Run();
  });
}

// For a command decided at once: it is stored with no expiry (0 becomes NULL) and is never held in
// a line.
void CCommandLedger::Record(const CommandRecord& record) {
  totals_[static_cast<int>(record.status)].fetch_add(1, std::memory_order_relaxed);
  Publish(record.id, record.sn, record.status, record.decidedAtMs);
  Insert(record, 0);
}

// hookLock_ is held while the SNs already held are replayed, so a Holding call from another thread
// waits until the replay is done. Lock order is hookLock_ then lock_; every other caller of
// Holding first releases lock_, so neither thread waits on the other.
void CCommandLedger::SetHoldingHook(std::function<void(const std::string& sn, bool holding)> hook) {
  std::lock_guard<std::mutex> hookLock(hookLock_);
  hook_ = std::move(hook);
  if (!hook_) return;
  // The SNs held already (loaded from the store, say) are told now. A claim
  // racing with this tells its "no longer" after, under the same lock.
  std::vector<std::string> held;
  {
    std::lock_guard<std::mutex> lock(lock_);
    held.reserve(lines_.size());
    for (const auto& [sn, line] : lines_) held.push_back(sn);
  }
  for (const std::string& sn : held) hook_(sn, true);
}

void CCommandLedger::Holding(const std::string& sn, bool holding) {
  std::lock_guard<std::mutex> lock(hookLock_);
  if (hook_) hook_(sn, holding);
}

// The caller holds lock_. The +1 counts each text's line feed, both in total and per SN. Lowering
// earliestExpiry_ keeps ExpireDue's early return correct. Returns true only when the SN had no
// line before, so the hook hears "holding" once per line.
bool CCommandLedger::AddLocked(const std::string& sn, Entry e, bool front) {
  texts_ += 1;
  bytes_ += e.text.size() + 1;
  lineBytes_[sn] += e.text.size() + 1;
  earliestExpiry_ = std::min(earliestExpiry_, e.expiresAtMs);
  Line& line = lines_[sn];
  const bool first = line.empty();
  if (front) {
    line.push_front(std::move(e));
  } else {
    line.push_back(std::move(e));
  }
  held_.store(texts_, std::memory_order_relaxed);
  return first;
}

// Example: with textsPerSn 2 and two texts already waiting for the SN, a third is refused and
// recorded as Dropped. done always runs through home's gate.
void CCommandLedger::AddPending(const CommandRecord& record, std::int64_t expiresAtMs, platform::GatePtr home,
                                std::function<void(bool waiting)> done) {
  const std::size_t bytes = record.text.size() + 1;  // with its line feed
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto line = lines_.find(record.sn);
    const std::size_t snTexts = line == lines_.end() ? 0 : line->second.size();
    const std::size_t snBytes = line == lines_.end() ? 0 : lineBytes_[record.sn];
    if (snTexts + 1 > limits_.textsPerSn || snBytes + bytes > limits_.bytesPerSn || texts_ + 1 > limits_.texts ||
        bytes_ + bytes > limits_.bytes) {
      // Refused: recorded as dropped, and the caller says so.
      CommandRecord dropped = record;
      dropped.status = CommandStatus::Dropped;
      Record(dropped);
      if (home) home->Post([done = std::move(done)] { done(false); });
      return;
    }
  }
  CommandRecord pending = record;
  pending.status = CommandStatus::Pending;
  // ok is the store write's result: on failure the text is not held and the caller hears false.
  // Holding is called after lock_ is released, to keep the lock order.
  auto admit = [this, pending, expiresAtMs, done = std::move(done)](bool ok) {
    bool first = false;
    if (ok) {
      std::lock_guard<std::mutex> lock(lock_);
      first = AddLocked(pending.sn, Entry{pending.id, pending.text, expiresAtMs}, false);
    }
    if (first) Holding(pending.sn, true);
    if (ok) {
      totals_[static_cast<int>(CommandStatus::Pending)].fetch_add(1, std::memory_order_relaxed);
      Publish(pending.id, pending.sn, CommandStatus::Pending, pending.decidedAtMs);
    }
    done(ok);
  };
  if (!store_ || !store_->Enabled()) {
    // No store: it waits in memory only.
    if (home) home->Post([admit = std::move(admit)]() mutable { admit(true); });
    return;
  }
  // The row is written before the caller hears "pending": a command that
  // was not kept is never answered as kept.
  store_->WriteDurable(
      RowBytes(pending.sn, pending.text),
      [pending, expiresAtMs, node = node_](sqlite3* db) {
        CStatement insert(db,
                          "INSERT INTO commands(id, sn, source, text, at, outcome, decided_at, expires_at, node) "
                          "VALUES(?, ?, ?, ?, ?, 'pending', ?, ?, ?)");
        insert.Text(1, pending.id).Blob(2, pending.sn).Text(3, CommandSourceName(pending.source));
        insert.Blob(4, pending.text).Int(5, pending.atMs).Int(6, pending.decidedAtMs).Int(7, expiresAtMs);
        insert.Text(8, node).Run();
        CStatement count(db, "UPDATE devices SET commands = commands + 1 WHERE sn = ?");
        count.Blob(1, pending.sn).Run();
      },
      std::move(home), std::move(admit));
}

// The check without a lock is a shortcut: when nothing is held anywhere it answers false without
// taking lock_.
bool CCommandLedger::HasPending(const std::string& sn) const {
  if (held_.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard<std::mutex> lock(lock_);
  return lines_.count(sn) != 0;
}

void CCommandLedger::Claim(const std::string& sn, platform::GatePtr home,
                           std::function<void(std::vector<PendingText> texts)> done) {
  const std::int64_t now = Now();
  Line line;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The whole line is moved out and erased under the lock, so a second Claim for the same SN
    // finds nothing and no text is handed out twice.
    auto found = lines_.find(sn);
    if (found != lines_.end()) {
      line = std::move(found->second);
      lines_.erase(found);
      for (const Entry& e : line) bytes_ -= e.text.size() + 1;
      texts_ -= line.size();
      lineBytes_.erase(sn);
      held_.store(texts_, std::memory_order_relaxed);
    }
  }
  if (!line.empty()) Holding(sn, false);
  std::vector<PendingText> texts;
  for (Entry& e : line) {
    // A text whose expiry is exactly now counts as expired and is never sent.
    if (e.expiresAtMs <= now) {
      Note(e.id, sn, CommandStatus::Expired, now);
    } else {
      texts.push_back(PendingText{std::move(e.id), std::move(e.text), e.expiresAtMs});
    }
  }
  if (texts.empty()) {
    if (home) home->Post([done = std::move(done)] { done({}); });
    return;
  }
  // The texts are counted and published as Delivered whatever the write's result.
  auto deliver = [this, sn, texts, now, done = std::move(done)](bool ok) mutable {
    // A store that could not write does not hold the device's texts back.
    (void)ok;
    for (const PendingText& t : texts) {
      totals_[static_cast<int>(CommandStatus::Delivered)].fetch_add(1, std::memory_order_relaxed);
      Publish(t.id, sn, CommandStatus::Delivered, now);
    }
    done(std::move(texts));
  };
  if (!store_ || !store_->Enabled()) {
    if (home) home->Post([deliver = std::move(deliver)]() mutable { deliver(true); });
    return;
  }
  std::vector<std::string> ids;
  for (const PendingText& t : texts) ids.push_back(t.id);
  // Marked delivered, in one batch, before any of them leaves.
  store_->WriteDurable(
      ids.size() * 64,
      [ids, now](sqlite3* db) {
        CStatement update(db, "UPDATE commands SET outcome = 'delivered', decided_at = ? WHERE id = ?");
        for (const std::string& id : ids) {
          update.Int(1, now).Text(2, id).Run();
          // Reset lets the one prepared statement run again for the next id.
          update.Reset();
        }
      },
      std::move(home), std::move(deliver));
}

// For texts handed out by Claim that did not reach the device. They are counted and published as
// Pending again, and their rows are set back to pending without waiting for the write.
void CCommandLedger::Return(const std::string& sn, std::vector<PendingText> texts) {
  if (texts.empty()) return;
  const std::int64_t now = Now();
  std::vector<std::string> ids;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // First in line again, in their order: the texts still waiting were
    // accepted after them.
    for (auto t = texts.rbegin(); t != texts.rend(); ++t) {
      ids.push_back(t->id);
      first = AddLocked(sn, Entry{t->id, t->text, t->expiresAtMs}, true) || first;
    }
  }
  if (first) Holding(sn, true);
  for (const std::string& id : ids) {
    totals_[static_cast<int>(CommandStatus::Pending)].fetch_add(1, std::memory_order_relaxed);
    Publish(id, sn, CommandStatus::Pending, now);
  }
  if (!store_ || !store_->Enabled()) return;
  store_->Write(ids.size() * 64, [ids, now](sqlite3* db) {
    CStatement update(db, "UPDATE commands SET outcome = 'pending', decided_at = ? WHERE id = ?");
    for (const std::string& id : ids) {
      update.Int(1, now).Text(2, id).Run();
      update.Reset();
    }
  });
}

// Runs on the store's reader thread and takes lock_ there. Only this node's pending rows are read,
// in rowid order, which is insertion order. done runs through home once the read finishes.
void CCommandLedger::Load(platform::GatePtr home, std::function<void()> done) {
  if (!store_ || !store_->Enabled()) {
    if (home && done) home->Post(std::move(done));
    return;
  }
  store_->Read(
      [this](sqlite3* db) {
        CStatement select(db,
                          "SELECT id, sn, text, expires_at FROM commands WHERE outcome = 'pending' AND node = ? "
                          "ORDER BY rowid");
        select.Text(1, node_);
        std::unordered_map<std::string, std::vector<Entry>> loaded;
        while (select.Next()) {
          // A NULL expiry becomes INT64_MAX, so such a text never expires.
          const std::int64_t expires = select.ColNull(3) ? INT64_MAX : select.ColInt(3);
          loaded[select.ColText(1)].push_back(Entry{select.ColText(0), select.ColText(2), expires});
        }
        std::vector<std::string> firsts;  // SNs held from now on
        {
          std::lock_guard<std::mutex> lock(lock_);
          for (auto& [sn, entries] : loaded) {
            // Accepted by an earlier run: before any accepted since.
            bool first = false;
            // Example: rows A, B loaded while C was added since start give the line A, B, C.
            for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
              first = AddLocked(sn, std::move(*e), true) || first;
            }
            if (first) firsts.push_back(sn);
          }
        }
        for (const std::string& sn : firsts) Holding(sn, true);
      },
      std::move(home), std::move(done));
}

// When earliestExpiry_ is still in the future, the sweep returns without walking any line.
// Otherwise earliestExpiry_ is rebuilt from the texts that survive, and stays INT64_MAX when none
// are left.
void CCommandLedger::ExpireDue() {
  const std::int64_t now = Now();
  std::vector<std::pair<std::string, std::string>> expired;  // sn, id
  std::vector<std::string> emptied;                          // SNs with none left
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (earliestExpiry_ > now) return;
    earliestExpiry_ = INT64_MAX;
    for (auto line = lines_.begin(); line != lines_.end();) {
      Line& entries = line->second;
      for (auto e = entries.begin(); e != entries.end();) {
        if (e->expiresAtMs <= now) {
          expired.emplace_back(line->first, e->id);
          bytes_ -= e->text.size() + 1;
          lineBytes_[line->first] -= e->text.size() + 1;
          --texts_;
          e = entries.erase(e);
        } else {
          earliestExpiry_ = std::min(earliestExpiry_, e->expiresAtMs);
          ++e;
        }
      }
      if (entries.empty()) {
        emptied.push_back(line->first);
        lineBytes_.erase(line->first);
        line = lines_.erase(line);
      } else {
        ++line;
      }
    }
    held_.store(texts_, std::memory_order_relaxed);
  }
  // Expired texts are stored and published, and emptied SNs reported, only after lock_ is
  // released.
  for (const auto& [sn, id] : expired) Note(id, sn, CommandStatus::Expired, now);
  for (const std::string& sn : emptied) Holding(sn, false);
}

// Each counter is loaded on its own, so the array is not one consistent instant while commands are
// changing.
std::array<std::uint64_t, kCommandStatuses> CCommandLedger::Totals() const {
  std::array<std::uint64_t, kCommandStatuses> out{};
  for (int i = 0; i < kCommandStatuses; ++i) out[i] = totals_[i].load(std::memory_order_relaxed);
  return out;
}

// Reads the mirror of texts_ without the lock, so the value can trail a change in progress.
std::size_t CCommandLedger::PendingTexts() const { return held_.load(std::memory_order_relaxed); }

}  // namespace velmo
