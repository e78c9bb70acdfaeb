// CClusterForwarder: carries requests for devices held by other nodes to
// those nodes, over the routes between nodes on their cluster ports, and
// gathers the other nodes' device lists and statistics.
//
// Every connection to another node is TLS with this node's certificate
// (ClusterTls.h). Before a byte of a request is written, the peer's
// certificate must be signed by the fleet's CA and name the node id the
// registry gives for that address; a node that fails this (a record in
// Redis pointing elsewhere, a certificate for another id) gets nothing and
// is answered as a node that cannot be reached, with the log line "Cluster
// node <id> at <address> failed authentication" at most once a minute.
//
// A request goes to the node the registry names for the SN; that node only
// looks among its own connections (never forwards again), so a request is
// carried at most once. The other node decides within the bound it is given;
// the answer comes back as the holder's own, and the caller formats it
// exactly as for a device of its own. An SN held nowhere (the registry has
// no entry), or a named node that refuses the connection, answers "offline";
// a named node that took the request and did not answer in time, or that
// answered before and now lets the connection run out of time, "not
// answered".
//
// When the registry cannot say (it cannot be read, or its entry names this
// node, a node without a record, or a node that answers that it does not
// hold the SN), the request asks every other node it knows (the registry's
// last node list, at most kMaxKnownNodes) in parallel whether it holds the
// SN, within the same bound, and then goes to one holder (the latest
// registration: HolderChoice.h), so a command is never queued on two nodes.
// It answers "offline" only when every node asked answered that it does not
// hold the SN (a node that refuses the connection or fails authentication
// has no device of the fleet), and "not answered" when some node could not
// be asked (no answer in time, or marked not answering).
//
// Every other known node's cluster port is checked once per healthInterval
// (GET /v1/health within healthTimeout, over the pooled connections); a
// node whose checks ran out of time twice in a row is marked not answering
// (NodeHealth.h): its requests in flight end at once, and requests for its
// devices are answered "not answered" at once while the mark lasts.
//
// HTTP/1.1 with Boost.Beast on the forwarder's own thread ("velmo-cluster"),
// over kept-alive connections pooled per node (id and address), so
// handshakes are rare.
//
// Thread safety: Start and Stop on the owner's thread; everything else from
// any thread. Completions of SendCommand and SendQuery run on their `home`;
// those of Call, ForwardToHolder and FetchAll on the forwarder's thread.
#pragma once

#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/ClusterConfig.h"
#include "cluster/ClusterRegistry.h"
#include "cluster/NodeHealth.h"
#include "platform/IoThread.h"
#include "socketserver/DeviceReach.h"

namespace velmo {

class CClusterTls;

// What another node answered.
struct NodeAnswer {
  bool authFailed = false;        // the peer's certificate did not prove the node: nothing was written
  bool handshakeRefused = false;  // the peer ended the TLS handshake (it refused this node's certificate)
  bool sent = false;      // the request was written whole
  bool answered = false;  // a whole response came back within the bound
  bool timedOut = false;  // the connection, handshake or response ran out of time
  // A node that may hold the device could not be asked (it is marked not
  // answering, or did not answer whether it holds it): "not answered".
  bool notAnswered = false;

  // The node may hold the device and did not say: the request was written
  // and no answer came in time (it may wait there), or it could not be asked.
  bool MayHold() const { return !answered && (sent || notAnswered); }
  unsigned status = 0;
  std::string contentType;
  std::string body;
};

class CClusterForwarder final : public IRemoteDevices, public std::enable_shared_from_this<CClusterForwarder> {
 public:
  using AnswerDone = std::function<void(const NodeAnswer&)>;

  // `tls`: this node's certificate and the fleet's CA (its client context is
  // read for every new connection, so a reload takes effect for the next
  // ones; null: every call fails as for a node that cannot be reached).
  // `log`: one event-log line (any thread); a node that cannot be reached,
  // fails authentication or refuses this one is logged at most once a
  // minute.
  CClusterForwarder(const ClusterConfig& config, CClusterRegistry& registry, std::shared_ptr<const CClusterTls> tls,
                    std::function<void(std::string_view)> log = nullptr);
  ~CClusterForwarder() override;  // Stop()

  void Start();
  // Calls still in flight end without their completions.
  void Stop();

  void SendCommand(const std::string& sn, const std::string& text, bool lineFeed, std::chrono::milliseconds bound,
                   platform::GatePtr home, std::function<void(const RemoteCommandResult&)> done) override;
  void SendQuery(const std::string& sn, const std::string& text, bool lineFeed, std::chrono::milliseconds bound,
                 platform::GatePtr home, std::function<void(const RemoteQueryResult&)> done) override;
  // The registry's mark: a later registration on another node owns `sn`.
  bool Superseded(const std::string& sn) const override { return registry_.Superseded(sn); }

  // `method target` with `body` to `node` (its cluster port at its address),
  // once its certificate has proved its id. `done` runs once, within `bound`
  // (plus the connection's own time-outs).
  void Call(const NodeRecord& node, boost::beast::http::verb method, std::string target, std::string body,
            std::chrono::milliseconds bound, AnswerDone done);
  // The same request to the node holding `sn` (GBK), found as described
  // above (a node answering 404 does not hold it); `done(nothing)` when no
  // other node holds it.
  void ForwardToHolder(const std::string& sn, boost::beast::http::verb method, std::string target, std::string body,
                       std::chrono::milliseconds bound, std::function<void(std::optional<NodeAnswer>)> done);
  // GET `target` from every other live node (read from the registry now, at
  // most kMaxKnownNodes; one marked not answering is not asked); `done` gets
  // each node with its answer.
  void FetchAll(const std::string& target, std::chrono::milliseconds bound,
                std::function<void(std::vector<std::pair<NodeRecord, NodeAnswer>>)> done);

  CClusterRegistry& Registry() const { return registry_; }

  // The SN as lower-case hex, and back (false for anything else).
  static std::string Hex(const std::string& bytes);
  static bool Unhex(const std::string& hex, std::string* bytes);

 private:
  class Exchange;
  struct Pool;
  using CarryDone = std::function<void(std::optional<NodeAnswer>)>;

  // One request for a device held elsewhere.
  struct Carried {
    std::string sn;  // GBK
    boost::beast::http::verb method;
    // The target, for a holder that decides within `wait`.
    std::function<std::string(std::chrono::milliseconds wait)> target;
    std::string body;
    // The node answered that it does not hold the SN.
    std::function<bool(const NodeAnswer&)> notHeld;
    std::chrono::steady_clock::time_point deadline;
  };

  // Carries `c` to the node holding its SN; `done(nothing)` when no other
  // node holds it. `done` runs once on the forwarder's thread.
  void Carry(std::shared_ptr<const Carried> c, CarryDone done);
  // Forwarder thread: what to do with what the registry said.
  void CarryTo(std::shared_ptr<const Carried> c, const LookupResult& found, CarryDone done);
  // Forwarder thread: asks every known node but `skip` whether it holds the
  // SN, then carries `c` to one holder.
  void AskEveryNode(std::shared_ptr<const Carried> c, const std::string& skip, CarryDone done);
  // Forwarder thread: `c` to `node`, within what is left of its bound.
  void Send(const NodeRecord& node, const std::shared_ptr<const Carried>& c, AnswerDone done);
  // POST `route`?sn=HEX&lf=..&wait_ms=.. with `text` to the node holding
  // `sn`; `done(nothing)` when no other node holds it.
  void CallHolder(const char* route, const std::string& sn, const std::string& text, bool lineFeed,
                  std::chrono::steady_clock::time_point deadline, CarryDone done);

  // Forwarder thread: FetchAll's GET to `nodes` (at most kMaxKnownNodes).
  void FetchFrom(std::vector<NodeRecord> nodes, const std::string& target, std::chrono::milliseconds bound,
                 std::function<void(std::vector<std::pair<NodeRecord, NodeAnswer>>)> done);
  // Forwarder thread: checks the nodes due a health check, and again every
  // healthInterval.
  void CheckHealth();
  void CheckNode(const NodeRecord& node);

  // Forwarder thread: logs what went wrong with a call to `node`, at most
  // once per kReportInterval for each node and kind of failure, for at most
  // kMaxReported of them at once.
  void Report(const NodeRecord& node, const NodeAnswer& answer);
  static constexpr std::chrono::seconds kReportInterval{60};
  static constexpr std::size_t kMaxReported = 1024;

  const ClusterConfig config_;
  CClusterRegistry& registry_;
  const std::shared_ptr<const CClusterTls> tls_;
  const std::function<void(std::string_view)> log_;
  std::map<std::string, std::chrono::steady_clock::time_point> lastReported_;  // forwarder thread
  platform::CIoThread io_{"velmo-cluster"};
  std::shared_ptr<Pool> pool_;  // forwarder thread
  CNodeHealth health_;          // forwarder thread
  struct HealthTimer;
  std::shared_ptr<HealthTimer> healthTimer_;  // forwarder thread
};

}  // namespace velmo
