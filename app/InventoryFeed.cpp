/*
 * Turns device events into inventory rows and batches last-frame times. Start subscribes only once
 * and only when the store is enabled; the subscriber writes Registered and Disconnected events and
 * ignores the rest. Sweep compares each registry connection's last frame with written_ and passes
 * the changed ones to RecordLastSeen in one call. Sweep writes nothing before Start or after Stop.
 */
#include "app/InventoryFeed.h"

#include <string>
#include <utility>
#include <vector>

#include "inventory/DeviceRecords.h"
#include "socketserver/ClientRegistry.h"
#include "socketserver/DeviceEvents.h"
#include "socketserver/ServerClientSocket.h"

namespace velmo {

CInventoryFeed::CInventoryFeed(inventory::CInventoryStore& store, CDeviceEvents& events,
                               const CClientRegistry& registry)
    : store_(store), events_(events), registry_(registry) {}

CInventoryFeed::~CInventoryFeed() { Stop(); }

void CInventoryFeed::Start() {
  if (subscription_ != 0 || !store_.Enabled()) return;
  inventory::CInventoryStore* store = &store_;
  subscription_ = events_.Subscribe([store](const DeviceEvent& e) {
    const std::string address = e.ip + ":" + std::to_string(e.port);
    switch (e.kind) {
      case DeviceEvent::Connected:
        break;  // an SN is needed for a row: the registration writes both
      case DeviceEvent::Registered:
        // A zero connectedAtMs falls back to the event's own time.
        inventory::RecordRegistered(*store, e.sn, e.previousSn, address, e.connectedAtMs ? e.connectedAtMs : e.atMs,
                                    e.atMs);
        break;
      case DeviceEvent::Disconnected:
        inventory::RecordDisconnected(*store, e.sn, address, e.atMs, e.lastSeenMs, inventory::ReasonText(e.reason));
        break;
      case DeviceEvent::Command:
        break;  // the command ledger writes its own rows
    }
  });
}

void CInventoryFeed::Stop() {
  if (subscription_ == 0) return;
  events_.Unsubscribe(subscription_);
  subscription_ = 0;
}

std::size_t CInventoryFeed::Sweep() {
  if (subscription_ == 0) return 0;
  std::vector<std::pair<std::string, std::int64_t>> moved;
  std::unordered_map<std::uint64_t, std::int64_t> now;
  now.reserve(written_.size());
  for (const auto& c : registry_.Snapshot()) {
    const std::int64_t last = c->LastFrameAtMs();
    // Skipped connections stay out of `now`, so once they have a frame and an SN they count as
    // moved.
    if (last == 0 || !c->HasSn()) continue;
    auto it = written_.find(c->Id());
    // For example, written 1000 and now 1500 adds the SN with 1500; still 1000 adds nothing.
    if (it == written_.end() || it->second != last) moved.emplace_back(c->GetSn(), last);
    now.emplace(c->Id(), last);
  }
  written_.swap(now);  // connections that went are forgotten
  const std::size_t n = moved.size();
  if (n != 0 && !inventory::RecordLastSeen(store_, std::move(moved))) {
    written_.clear();  // not queued: written again at the next sweep
    return 0;
  }
  return n;
}

}  // namespace velmo
