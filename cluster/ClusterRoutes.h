// The routes of a fleet of nodes. On the cluster port (between nodes, mutual
// TLS: see ClusterTls.h), with GET /v1/stats and GET and DELETE
// /v1/devices/{sn} for this node alone (AddDeviceRowRoutes):
//
//   POST /v1/cluster/command?sn=HEX&lf=0|1&wait_ms=N   (between nodes)
//        queues the body for the device here and answers "taken", "queued"
//        (not taken within wait_ms; it stays queued) or "offline"
//   POST /v1/cluster/query?sn=HEX&lf=0|1&wait_ms=N     (between nodes)
//        sends the body as a query and answers "answered\n" + the record,
//        "unanswered\n" or "offline\n"
//   GET  /v1/cluster/devices?prefix=P&limit=N          (between nodes)
//        this node's first N devices by SN, each with its "node"
//   GET  /v1/health                                     (between nodes)
//        {"status":"up"}: the other nodes' health check
//
// On the management port:
//
//   GET  /v1/cluster
//        this node's id, the registry's state, the live nodes, and how many
//        SNs held here a later registration on another node owns
//        ("superseded")
//
// The routes between nodes answer only on the cluster port, whose every
// client proved with its certificate that it is a node of the fleet, and
// only from this node's own connections: they never forward.
//
// Thread safety: as AdminRoutes.h; completions from the forwarder's thread
// answer through their AdminReply.
#pragma once

#include <chrono>
#include <string>

#include "admin/AdminRoutes.h"

namespace velmo {

class CClientRegistry;
class CClusterMembership;
class CDeviceReach;

// Registers /v1/cluster on the management port `server` (it says whether
// this node is one of a fleet; `membership` null: it is not).
void AddClusterRoutes(CAdminServer& server, CClusterMembership* membership);
// Registers the routes between nodes on the cluster port `server`.
// `devices` and `reach` are this node's own.
void AddNodeRoutes(CAdminServer& server, CClusterMembership& membership, const CClientRegistry& devices,
                   CDeviceReach& reach);

// The management port's questions about the other nodes (see IFleetView):
// GET /v1/devices?scope=cluster, GET /v1/stats?scope=cluster (with `mine`,
// this node's statistics), and a request for one device that is not held
// here, carried to the node that holds it.
void ListClusterDevices(CClusterMembership& membership, const std::string& prefix, std::size_t offset,
                        std::size_t limit, const AdminReply& reply);
void ListClusterDevicesAfter(CClusterMembership& membership, const DeviceCursor& cursor, const std::string& prefix,
                             std::size_t limit, const AdminReply& reply);
void ClusterStats(CClusterMembership& membership, nlohmann::json mine, const AdminReply& reply);
void ForwardDeviceRequest(CClusterMembership& membership, const AdminRequest& req, std::chrono::milliseconds bound,
                          AdminResponse offline, AdminResponse unanswered, AdminReply reply);

}  // namespace velmo
