// The management port's routes: statistics, the device list and one device,
// commands and information queries for one device, closing one device, the
// program's buttons, the event log's tail, the event stream and the metrics.
// JSON in UTF-8 (device texts converted from GBK, bytes that are not GBK
// shown as U+FFFD); times in ISO 8601 with the local offset.
//
// Thread safety: the handlers run on the admin thread and never block:
// buttons and closes are handed to the window thread (the answer follows
// when they are done), device waits go to the device reach and answer from
// the admin thread when decided.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "admin/AdminServer.h"
#include "admin/FleetView.h"
#include "admin/Metrics.h"

namespace velmo {

namespace inventory {
class CInventoryStore;
}

namespace platform {
class MessageLoop;
}  // namespace platform
class CClientRegistry;
class CEventLog;
class CDeviceReach;
class CHttpCounters;
class CSocketServer;
class CStatsHistory;
class IFleetView;
struct DeviceEvent;
namespace inventory {
class CInventoryStore;
}

// The program's buttons; each runs on the window thread.
struct ServerControls {
  std::function<void()> startListen;
  std::function<void()> stopListen;
  std::function<void()> closeAll;
  std::function<void()> cancelRecv;
};

// What the routes read and drive; all of it outlives the admin server.
struct AdminContext {
  platform::MessageLoop* window = nullptr;  // buttons and closes run there
  CSocketServer* server = nullptr;          // the device server: its connections, counters and listener
  CDeviceReach* reach = nullptr;            // commands and queries for one device
  CEventLog* log = nullptr;                 // its tail, its lines for the event stream, the operator's close
  const CStatsHistory* history = nullptr;   // the two counters over the last hour
  std::int64_t startedAtMs = 0;
  ServerControls controls;
  // One node of a fleet: the other nodes (null when Velmo runs alone).
  std::shared_ptr<IFleetView> fleet;
  // The other figures of /metrics: the API's requests and the webhook's totals.
  const CHttpCounters* apiRequests = nullptr;
  std::function<WebhookTotals()> webhook;
  // The device inventory (null with --db off).
  std::shared_ptr<inventory::CInventoryStore> inventory;
};

// The SN (GBK bytes) of the devices that show as `sn` in the JSON; "" when
// no device can show so (bytes that are not GBK show as U+FFFD: only a
// device connected here is found by such a name).
std::string DeviceSnOf(const CClientRegistry& registry, const std::string& sn);

// A page of a registry's registered devices whose SN (UTF-8) starts with
// `prefix`, ordered by SN (one SN's connections oldest first): how many
// there are, and the rows [offset, offset + limit).
struct DevicePage {
  std::size_t total = 0;
  nlohmann::json devices = nlohmann::json::array();
};
DevicePage ListDevicePage(const CClientRegistry& registry, const std::string& prefix, std::size_t offset,
                          std::size_t limit);

// A page of a registry's registered devices from a cursor, in
// ListDevicePage's order (see CClientRegistry::PageAfter): at most `limit`
// rows, and whether more follow. Costs O(log n + limit).
struct DeviceCursorPage {
  nlohmann::json devices = nlohmann::json::array();
  bool more = false;
};
DeviceCursorPage ListDevicesAfter(const CClientRegistry& registry, const std::string& prefix,
                                  const std::string& after, std::optional<std::size_t> skipEqual, std::size_t limit);

// The cursor of GET /v1/devices?after=SN[&after_node=ID&after_index=K] (and
// of the same query between nodes): false, with `refusal` (400) set, when
// one is too long or malformed. `after` may be any bytes up to
// kMaxCursorBytes.
constexpr std::size_t kMaxCursorBytes = 1024;
bool ParseDeviceCursor(const std::map<std::string, std::string>& query, DeviceCursor* cursor, AdminResponse* refusal);

// Sets out["next"] to the cursor of the page after `page` (rows of the list,
// each with "sn" and, in a fleet, "node"), or null when `following` says no
// row follows; adds "next_node" (in a fleet) and "next_index" when `tie` says
// a row that follows may show the same SN as the last one. `asked` is the
// cursor `page` started from.
void SetNextCursor(nlohmann::json& out, const nlohmann::json& page, const DeviceCursor& asked, bool following,
                   bool tie, bool fleet);

// This node's statistics (GET /v1/stats).
nlohmann::json StatsJson(const AdminContext& ctx);

// The longest a command may wait for its device: 30 days.
inline constexpr std::size_t kMaxCommandTtlSeconds = 30 * 24 * 3600;
// The query's `ttl` (seconds, 1 to kMaxCommandTtlSeconds) into `ttl`; none
// when absent. False for any other value.
bool ParseTtl(const std::map<std::string, std::string>& query, std::optional<std::chrono::seconds>* ttl);

// A whole non-negative decimal number, or false.
bool ParseCount(const std::string& text, std::size_t* out);

// `body` as a JSON answer with `status`.
AdminResponse Json(unsigned status, const nlohmann::json& body);

// Registers every route on `server` (the console's files first), GET
// /v1/health (open to all) among them.
void AddAdminRoutes(CAdminServer& server, const AdminContext& context);
// Registers GET /v1/stats, GET and DELETE /v1/devices/{sn} only: what
// another node carries to this one, on the cluster port (a `context`
// without a fleet answers for this node alone). AddAdminRoutes includes them.
void AddDeviceRowRoutes(CAdminServer& server, const AdminContext& context);

// One device event as JSON: {"event", "sn", "ip", "port", "socket"}, with
// "reason" when it is a disconnection and "at" when it happened.
std::string DeviceEventText(const DeviceEvent& event);

// "2026-12-10T23:18:17+01:00" for `ms` since the epoch, in local time.
std::string IsoTime(std::int64_t ms);

}  // namespace velmo
