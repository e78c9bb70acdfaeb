// ICommandLedger: where the device reach records what became of every
// command, and where commands wait for a device that is not connected.
//
// Every command (the HTTP API, the management port, a relay on the device
// port, another node, a bulk request) has an id and one record of its
// outcome. A command given a lifetime (`ttl`) that the device did not take
// becomes pending: it waits, durably where there is a store, and leaves with
// the reply to a heartbeat of the device's next connection (its first one
// when the claim commits in time).
//
// The ledger is implemented above this room (app/CommandLedger.h, over the
// inventory store) and installed into CDeviceReach; without one, commands are
// not recorded and none can wait.
//
// Thread safety: every member may be called from any thread and must never
// wait for the disk.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ExecutorGate.h"

namespace velmo {

// Who asked. Integrators' commands (the HTTP API, the management port, a bulk
// request) are counted as commands and may be kMaxCommandText long; relays
// and other nodes' requests are not counted here (a relay is counted as a
// relay, another node's request where it was asked) and may be
// kMaxRelayText long.
enum class CommandSource { Api, Admin, Relay, Node, Bulk };

// The word a record and the API use for each source: api, admin, relay, node, bulk.
const char* CommandSourceName(CommandSource source);

// A new fleet-unique command id: 16 lowercase hex digits of a random 64-bit
// number (from the operating system's entropy, per thread). Any thread.
std::string NewCommandId();

// The outcomes a record can have; their words are the API's statuses.
enum class CommandStatus { Taken, NotTaken, Offline, Dropped, Pending, Delivered, Expired };
inline constexpr int kCommandStatuses = 7;
// taken, not_taken, offline, dropped, pending, delivered, expired.
const char* CommandStatusName(CommandStatus status);

// One command as decided.
struct CommandRecord {
  std::string id;
  std::string sn;    // GBK
  std::string text;  // GBK, as received (without the line feed Velmo adds)
  CommandSource source = CommandSource::Api;
  CommandStatus status = CommandStatus::Taken;
  std::int64_t atMs = 0;         // when it arrived, ms since the epoch (UTC)
  std::int64_t decidedAtMs = 0;  // when this outcome was decided
};

// A pending command handed to a connection by a claim.
struct PendingText {
  std::string id;
  std::string text;  // GBK, without its line feed
  std::int64_t expiresAtMs = 0;  // when it stops waiting, should it be put back
};

class ICommandLedger {
 public:
  virtual ~ICommandLedger() = default;

  // Records `record` (a new command, or a new outcome of a known id). Never
  // waits; a record the store cannot take is counted dropped there.
  virtual void Record(const CommandRecord& record) = 0;

  // Makes `record` (status Pending) wait for its device until `expiresAtMs`.
  // `done(true)` runs once through `home` when it is waiting (written where
  // there is a store), `done(false)` when it is not: the pending texts are
  // full (for its SN or in all), or the store could not write it.
  virtual void AddPending(const CommandRecord& record, std::int64_t expiresAtMs, platform::GatePtr home,
                          std::function<void(bool waiting)> done) = 0;

  // True when commands may be pending for `sn` (GBK). Cheap: one look-up.
  virtual bool HasPending(const std::string& sn) const = 0;

  // Claims the commands pending for `sn`, oldest first: they are marked
  // delivered (durably where there is a store) and `done(texts)` runs once
  // through `home` with them, in the order they were accepted (empty when
  // none was pending, or another claim took them). If `home` has closed by
  // then, they are put back (Return) as if never claimed.
  virtual void Claim(const std::string& sn, platform::GatePtr home,
                     std::function<void(std::vector<PendingText> texts)> done) = 0;

  // Puts claimed texts that never left (their connection closed first) back:
  // pending again for `sn`, before any accepted later, still in order.
  virtual void Return(const std::string& sn, std::vector<PendingText> texts) = 0;

  // Commands decided so far by outcome (CommandStatus order), for /metrics.
  virtual std::array<std::uint64_t, kCommandStatuses> Totals() const = 0;

  // Told (on any thread, outside the ledger's lock) when this node begins
  // to keep pending commands for an SN (true) and when it keeps none any
  // more (false): a fleet records it in its registry. The SNs held when the
  // hook is set are told at once. Null: nobody is told.
  virtual void SetHoldingHook(std::function<void(const std::string& sn, bool holding)> hook) = 0;
};

}  // namespace velmo
