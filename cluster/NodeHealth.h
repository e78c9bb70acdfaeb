// CNodeHealth: which of the other nodes answer their health checks. The
// forwarder checks every node it knows once per interval (GET /v1/health on
// its cluster port, within a bound); a node whose checks ran out of time
// twice in a row is marked not answering, and requests for its devices are
// then answered "not answered" at once instead of after their full bound.
// Only a node that answered before can be marked: one that never
// did (a record naming a listener that speaks no TLS, say) is a node that
// cannot be reached, not a hung one. A node that refuses connections is not
// hung either (its devices are offline, as the requests find out at once)
// and is not marked for it.
//
// Log lines: "Cluster node <id> is not answering" once when marked, and
// "Cluster node <id> answers again" once when a check of a marked node is
// answered.
//
// Nodes are told apart by id and address together. Only the nodes last
// given to Keep are tracked (the caller bounds that list).
//
// Thread safety: none; the forwarder's thread owns it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/ClusterRegistry.h"

namespace velmo {

class CNodeHealth {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Outcome {
    Answered,  // an HTTP answer came back, whatever its status
    TimedOut,  // the connection, handshake or answer ran out of time
    Refused,   // the connection was refused or closed, or the peer failed authentication
  };
  static constexpr int kMissesToMark = 2;

  // `interval`: how often each node is checked; `log`: one log line.
  CNodeHealth(std::chrono::milliseconds interval, std::function<void(std::string_view)> log);

  // Tracks exactly the nodes of `known` from now on (the state of the others is dropped).
  void Keep(const std::vector<NodeRecord>& known);
  // True when a check of `node` (a tracked node) should start now: none is
  // running and the last one started an interval ago or more; the check is
  // then counted as running.
  bool Begin(const NodeRecord& node, Clock::time_point now);
  // The check of `node` ended with `outcome`. Returns true when this marked
  // the node not answering (the caller ends its requests in flight). A node
  // no longer tracked is ignored.
  bool End(const NodeRecord& node, Outcome outcome);
  // A request to `node` was answered: it answers (a mark stays until a check
  // is answered). A node not tracked is tracked from now on, until the next Keep.
  void Heard(const NodeRecord& node);
  // True while `node` is marked not answering.
  bool Marked(const NodeRecord& node) const;
  // True when `node` answered a check or a request since it is tracked.
  bool Answered(const NodeRecord& node) const;

 private:
  struct State {
    bool running = false;
    bool answered = false;  // a check or a request was answered once
    bool marked = false;
    int misses = 0;  // checks in a row that ran out of time
    Clock::time_point lastStart{};
  };
  static std::string Key(const NodeRecord& node) { return node.id + '\n' + node.address; }

  const std::chrono::milliseconds interval_;
  const std::function<void(std::string_view)> log_;
  std::map<std::string, State> nodes_;
};

}  // namespace velmo
