// The management port's questions to the device inventory (inventory/):
//
//   GET /v1/devices?state=&q=&sort=&order=&after=&limit=&format=csv
//       the list from the inventory (online, offline or all), with counts
//   GET /v1/devices/{sn}                  a device that is not connected here
//   DELETE /v1/devices/{sn}?forget=1      an offline device forgotten
//   GET /v1/devices/{sn}/history?limit=&before=
//   GET /v1/devices/{sn}/commands?limit=&before=
//
// With scope=cluster (one node of a fleet) the list, history and commands
// merge every live node's rows: a device online anywhere is online,
// otherwise the row with the most recent last_seen wins (connections and
// commands summed, first_seen the earliest, last_seen the latest); histories
// merge by time. Each node hands over its device keys with its page
// (inventory/FleetKeys.h: a few bytes a device it knows), so every device
// is counted once and shows once, in every order, on the page where its
// merged row belongs. That costs each node a read of its whole inventory per
// fleet-wide page; a node whose keys do not fit an answer between nodes
// (64 MiB, about a million devices) is listed as unreachable.
//
// Every question runs on the store's reader thread (CInventoryStore::Read)
// and is answered from the admin thread when done; a store that is off, or
// whose queue of questions is full, is answered 503. Rows of devices
// connected here carry the connection's own fields too (address, socket,
// queued bytes), read from the registry on the admin thread.
//
// Thread safety: every function runs on the admin thread (the routes').
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "admin/AdminServer.h"

namespace velmo {

struct AdminContext;
class CClientRegistry;
namespace inventory {
struct DeviceRow;
}

// Whether GET /v1/devices asks the inventory (any of state, q, sort, order,
// format); without them the list is today's, of the devices connected here.
bool WantsInventoryList(const AdminRequest& req);
void ListInventoryDevices(const AdminContext& ctx, CAdminServer& server, const AdminRequest& req, AdminReply reply);

// One device of the inventory (GBK SN); 404 when it was never seen.
void InventoryDevice(const AdminContext& ctx, CAdminServer& server, const std::string& sn, AdminReply reply);

// DELETE /v1/devices/{sn}?forget=1: 204, 409 while online, 404 unknown.
void ForgetDevice(const AdminContext& ctx, CAdminServer& server, const std::string& sn, AdminReply reply);

// The device object of an inventory row; `registry` (may be null) adds the
// fields of its connection here when it is connected. `forNodes`: the times
// in ms too ("first_seen_ms", "last_seen_ms", "connected_at_ms"), for the
// node that merges the fleet's rows.
nlohmann::json InventoryDeviceJson(const inventory::DeviceRow& row, const CClientRegistry* registry,
                                   bool forNodes = false);

// RFC 4180 CSV of device objects (a header line, then one line each); a
// cell starting with = + - @ is prefixed with ' against spreadsheet formulas.
std::string DevicesCsv(const nlohmann::json& devices);

// Registers the history and commands routes.
void AddInventoryRoutes(CAdminServer& server, const AdminContext& ctx);
// On the cluster port: what another node asks to merge the fleet's rows
// (the list from the inventory, history and commands; this node's alone).
void AddInventoryNodeRoutes(CAdminServer& server, const AdminContext& ctx);

}  // namespace velmo
