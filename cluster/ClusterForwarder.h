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
// exactly as for a device of its own. An SN held nowhere, a registry that
// cannot be reached, or a node that cannot be reached, answers "offline".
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
  // The same request to the node holding `sn` (GBK); `done(nothing)` when no
  // other node holds it.
  void ForwardToHolder(const std::string& sn, boost::beast::http::verb method, std::string target, std::string body,
                       std::chrono::milliseconds bound, std::function<void(std::optional<NodeAnswer>)> done);
  // GET `target` from every other live node (read from the registry now);
  // `done` gets each node with its answer.
  void FetchAll(const std::string& target, std::chrono::milliseconds bound,
                std::function<void(std::vector<std::pair<NodeRecord, NodeAnswer>>)> done);

  CClusterRegistry& Registry() const { return registry_; }

  // The SN as lower-case hex, and back (false for anything else).
  static std::string Hex(const std::string& bytes);
  static bool Unhex(const std::string& hex, std::string* bytes);

 private:
  class Exchange;
  struct Pool;

  // POST `route`?sn=HEX&lf=..&wait_ms=.. with `text` to the node holding
  // `sn`; `done(nothing)` when no other node holds it.
  void CallHolder(const char* route, const std::string& sn, const std::string& text, bool lineFeed,
                  std::chrono::steady_clock::time_point deadline, std::function<void(std::optional<NodeAnswer>)> done);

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
};

}  // namespace velmo
