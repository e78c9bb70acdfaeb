// CCommandLedger: Velmo's ICommandLedger over the inventory store. Every
// command's outcome becomes a row of `commands`; commands that wait for an
// offline device (a lifetime, `ttl`) are kept in memory, bounded, and
// durably in the store, so they outlive a restart.
//
// A pending command's road:
//   AddPending  the row is written "pending" (WriteDurable); the caller is
//               answered once it committed. An event "pending".
//   Claim       a heartbeat of a connection with that SN claims every
//               pending text of the SN: their rows become "delivered"
//               (WriteDurable, one batch) and the texts go to the connection,
//               which sends them with its next heartbeat reply. An event
//               "delivered" each.
//   Return      texts claimed for a connection that closed before they left
//               are pending again (first in line, still in order).
//   ExpireDue   texts whose lifetime ended become "expired". An event each.
//
// A kill -9 between a claim's commit and the reply's write loses the texts
// of that claim (recorded delivered): delivery is at most once. The store
// being unable to write does not stop a claim: the texts are sent anyway.
//
// Without a store (`--db off`) nothing is recorded and pending texts live in
// memory only.
//
// Thread safety: every member may be called from any thread; one lock guards
// the pending texts and is never held across a call into the store or the
// events.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "socketserver/CommandLedger.h"

namespace velmo {

class CDeviceEvents;
namespace inventory {
class CInventoryStore;
}

// Bounds of the pending texts: per SN (its texts must leave in one reply)
// and in all.
struct PendingLimits {
  std::size_t textsPerSn = 32;
  std::size_t bytesPerSn = 4096;  // texts with their line feeds
  std::size_t texts = 100'000;
  std::size_t bytes = 32u << 20;
};

class CCommandLedger final : public ICommandLedger {
 public:
  using Limits = PendingLimits;
  // Milliseconds since the epoch, UTC.
  using Clock = std::function<std::int64_t()>;

  // `store` may be null (no store); `events` (may be null) gets the command
  // events; `node` names this node in the rows.
  CCommandLedger(std::shared_ptr<inventory::CInventoryStore> store, CDeviceEvents* events, std::string node,
                 Limits limits = {}, Clock clock = {});

  // ICommandLedger
  void Record(const CommandRecord& record) override;
  void AddPending(const CommandRecord& record, std::int64_t expiresAtMs, platform::GatePtr home,
                  std::function<void(bool waiting)> done) override;
  bool HasPending(const std::string& sn) const override;
  void Claim(const std::string& sn, platform::GatePtr home,
             std::function<void(std::vector<PendingText> texts)> done) override;
  void Return(const std::string& sn, std::vector<PendingText> texts) override;

  // Reads the commands an earlier run left pending (this node's rows) into
  // the pending texts, on the store's reader; before texts accepted since.
  // `done` (may be empty) is posted through `home` afterwards.
  void Load(platform::GatePtr home = nullptr, std::function<void()> done = nullptr);
  // Expires the pending texts whose lifetime has ended (cheap when none has:
  // the earliest end is kept). Call it every second or so.
  void ExpireDue();

  std::array<std::uint64_t, kCommandStatuses> Totals() const override;
  // Pending texts held now.
  std::size_t PendingTexts() const;

 private:
  struct Entry {
    std::string id;
    std::string text;
    std::int64_t expiresAtMs = 0;
  };
  using Line = std::deque<Entry>;

  std::int64_t Now() const;
  // Counts `status`, publishes its event (pending, delivered, expired,
  // dropped) and writes the row (insert, or a new outcome of `id`).
  void Note(const std::string& id, const std::string& sn, CommandStatus status, std::int64_t atMs);
  void Insert(const CommandRecord& record, std::int64_t expiresAtMs);
  void Publish(const std::string& id, const std::string& sn, CommandStatus status, std::int64_t atMs);
  // Under lock_: adds `e` to the line of `sn` at its end (or front).
  void AddLocked(const std::string& sn, Entry e, bool front);

  const std::shared_ptr<inventory::CInventoryStore> store_;
  CDeviceEvents* const events_;
  const std::string node_;
  const Limits limits_;
  const Clock clock_;

  mutable std::mutex lock_;
  std::unordered_map<std::string, Line> lines_;  // guarded by lock_
  std::unordered_map<std::string, std::size_t> lineBytes_;  // guarded by lock_
  std::size_t texts_ = 0, bytes_ = 0;            // guarded by lock_
  std::int64_t earliestExpiry_ = INT64_MAX;      // guarded by lock_
  std::atomic<std::size_t> held_{0};             // texts_, read without the lock
  std::array<std::atomic<std::uint64_t>, kCommandStatuses> totals_{};
};

}  // namespace velmo
