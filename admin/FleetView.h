// IFleetView: what the management port asks of the other nodes when Velmo is
// one node of a fleet (implemented by the fleet membership, cluster/): the
// fleet's device list and statistics, requests for one device held by
// another node, and the shared registry's figures. Without a fleet there is
// none, and every route answers for this node alone.
//
// Thread safety: every member may be called from any thread; replies come
// from the fleet's own threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/AdminServer.h"
#include "admin/Metrics.h"

namespace velmo {

// Where a page of the device list starts (GET /v1/devices?after=SN): after
// the rows whose SN (UTF-8, as the JSON shows it) is `after`, or, with
// `index`, within them: in the fleet's order (by SN, then by node id, then
// oldest first), after the first `index` rows of `after` held by node
// `node` (without a fleet: of `after`).
struct DeviceCursor {
  std::string after;
  std::string node;
  std::optional<std::size_t> index;
};

class IFleetView {
 public:
  virtual ~IFleetView() = default;

  // GET /v1/devices?scope=cluster: the fleet's devices merged from every live
  // node, ordered by SN, each with its "node"; `total` over the fleet.
  virtual void ListDevices(const std::string& prefix, std::size_t offset, std::size_t limit, AdminReply reply) = 0;
  // GET /v1/devices?scope=cluster&after=SN: the next `limit` rows of that
  // list after `cursor`, each node sending at most `limit`; "next" names the
  // cursor of the page that follows (null at the end).
  virtual void ListDevicesAfter(const DeviceCursor& cursor, const std::string& prefix, std::size_t limit,
                                AdminReply reply) = 0;
  // GET /v1/stats?scope=cluster: `mine` (this node's statistics) with every
  // other live node's, and the counters summed.
  virtual void Stats(nlohmann::json mine, AdminReply reply) = 0;
  // A management request for one device that is not held here (GET or DELETE
  // /v1/devices/{sn}), carried to the node that holds it and answered with
  // that node's answer. `offline` answers when no node holds it (or none can
  // be reached); `unanswered` when the request reached the holder but no
  // answer came within `bound`.
  virtual void Forward(const AdminRequest& req, std::chrono::milliseconds bound, AdminResponse offline,
                       AdminResponse unanswered, AdminReply reply) = 0;

  // This node's id in the fleet.
  virtual std::string NodeId() const = 0;

  // The shared registry's state and use, for /metrics.
  virtual RegistryFigures Figures() const = 0;

  // Every other live node's answer to GET `target` on its cluster port,
  // within the fleet's gather bound: its id, and the body of a 200 answer
  // (none for a node that did not answer so). `done` runs on the fleet's
  // thread. Without a way to the other nodes: no answers.
  using NodeBodies = std::vector<std::pair<std::string, std::optional<std::string>>>;
  virtual void Gather(const std::string& target, std::function<void(NodeBodies)> done) { done({}); }
};

}  // namespace velmo
