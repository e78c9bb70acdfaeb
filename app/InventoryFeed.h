// CInventoryFeed: the device server's events into the inventory.
//
//   registered     the device's row (online, address, counts) and its
//                  "connected" and "registered" history rows
//   disconnected   offline when its last connection here went, with the
//                  reason ("operator" for the operator's close) and the time
//                  of its last frame
//   Sweep()        every few seconds: the last frame of every connected
//                  device that moved since the previous sweep, in one job
//                  (not one write per heartbeat)
//
// Every record is queued on the store's writer (CInventoryStore::Write),
// which never blocks the thread that publishes.
//
// Thread safety: Start, Stop and Sweep on the window thread; the event
// subscriber runs on whichever thread publishes and only queues a job.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "inventory/InventoryStore.h"

namespace velmo {

class CClientRegistry;
class CDeviceEvents;

class CInventoryFeed {
 public:
  CInventoryFeed(inventory::CInventoryStore& store, CDeviceEvents& events, const CClientRegistry& registry);
  ~CInventoryFeed();  // Stop()
  CInventoryFeed(const CInventoryFeed&) = delete;
  CInventoryFeed& operator=(const CInventoryFeed&) = delete;

  void Start();
  // Once it returns, no event reaches the store through this feed. Idempotent.
  void Stop();
  // Window thread: writes the last frames that moved since the last sweep.
  // Returns how many devices it wrote.
  std::size_t Sweep();

 private:
  inventory::CInventoryStore& store_;
  CDeviceEvents& events_;
  const CClientRegistry& registry_;
  std::uint64_t subscription_ = 0;
  // Connection id -> the last frame written for it (window thread).
  std::unordered_map<std::uint64_t, std::int64_t> written_;
};

}  // namespace velmo
