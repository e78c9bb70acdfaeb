// The device rows of the inventory: what a registration, a disconnection and
// the last frames of the connected devices write (as jobs on the store's
// writer), and the one-device change an operator asks for (forget).
//
// `online` in `devices` counts this node's connections holding the SN (a
// device that registered twice is online until both are gone); a query reads
// online > 0 as online. Disconnection reasons are texts: "peer", "send_failed",
// "receive_failed" (the close reasons 0, 1, 2), "operator", "restart",
// "sn_changed" (the connection registered another SN).
//
// Thread safety: every function may be called from any thread (they only
// queue jobs; see CInventoryStore::Write).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inventory/InventoryStore.h"

namespace velmo::inventory {

// The text of a close reason of the device server (0, 1, 2; 3 = operator).
std::string ReasonText(int reason);

// A connection registered `sn` (GBK) at `atMs`; it was accepted at
// `connectedAtMs` from `address` ("ip:port"). `previousSn` is the SN it had
// ("" for its first): that one is then recorded as left with "sn_changed".
// Returns whether the record was queued.
bool RecordRegistered(CInventoryStore& store, const std::string& sn, const std::string& previousSn,
                      const std::string& address, std::int64_t connectedAtMs, std::int64_t atMs);

// A connection holding `sn` ended at `atMs` for `reason` (ReasonText); its
// last frame came at `lastSeenMs` (0: unknown). Returns whether it was queued.
bool RecordDisconnected(CInventoryStore& store, const std::string& sn, const std::string& address,
                        std::int64_t atMs, std::int64_t lastSeenMs, const std::string& reason);

// The last frames of connected devices: (SN, ms) pairs, written as one job
// (last_seen only moves forward). Returns whether it was queued.
bool RecordLastSeen(CInventoryStore& store, std::vector<std::pair<std::string, std::int64_t>> seen);

// What a forget did.
enum class ForgetResult { Forgotten, Online, Unknown, Failed };
// Removes the offline device `sn`, its history and its commands; `done`
// gets the result through `home` once committed (Failed when the store
// could not write it, or it is off).
void Forget(CInventoryStore& store, const std::string& sn, platform::GatePtr home,
            std::function<void(ForgetResult)> done);

}  // namespace velmo::inventory
