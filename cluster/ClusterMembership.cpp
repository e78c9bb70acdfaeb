/*
 * Connects this node's device server to the fleet's shared registry and to the forwarder that
 * reaches other nodes. Hooks gives the registry read-only views of the local connections. The
 * constructor then lets the registry ask other nodes about an SN through the forwarder. Start
 * links registration and disconnection events and pending-command marks to the registry, then
 * hands the forwarder to the device reach. Stop undoes this in reverse order, and the IFleetView
 * calls pass the work to cluster-wide helpers or to the forwarder.
 */
#include "cluster/ClusterMembership.h"

#include <set>

#include "cluster/ClusterForwarder.h"
#include "cluster/ClusterRoutes.h"
#include "cluster/ClusterTls.h"
#include "cluster/HolderChoice.h"
#include "socketserver/ClientRegistry.h"
#include "socketserver/DeviceEvents.h"
#include "socketserver/DeviceReach.h"

namespace velmo {

namespace {

// The lambdas capture `devices` by reference, so the registry's hooks are valid only while the
// device registry lives; the header states it outlives this object.
ClusterRegistryHooks Hooks(const CClientRegistry& devices, std::function<std::string()> advertise,
                           std::function<void(std::string_view)> log) {
  ClusterRegistryHooks hooks;
  hooks.advertise = std::move(advertise);
  hooks.log = std::move(log);
  hooks.localSns = [&devices] {
    // The std::set removes any SN reported more than once and gives the registry a sorted list to
    // refresh.
    std::set<std::string> sns;
    devices.VisitSns([&](std::string_view sn) {
      sns.emplace(sn);
      return true;
    });
    return std::vector<std::string>(sns.begin(), sns.end());
  };
  // True while any connection here carries the SN, so an unregister or reclaim is skipped or
  // allowed based on live connections.
  hooks.heldHere = [&devices](const std::string& sn) { return devices.FindBySn(sn) != nullptr; };
  return hooks;
}

}  // namespace

CClusterMembership::CClusterMembership(const ClusterConfig& config, const CClientRegistry& devices,
                                       CDeviceEvents& events, CDeviceReach& reach,
                                       std::shared_ptr<const CClusterTls> tls, std::function<std::string()> advertise,
                                       std::function<void(std::string_view)> log)
    : devices_(devices),
      events_(events),
      reach_(reach),
      tls_(std::move(tls)),
      registry_(config, Hooks(devices, std::move(advertise), log)),
      forwarder_(std::make_shared<CClusterForwarder>(config, registry_, tls_, log)) {
  // The registry asks another node whether it holds an SN through the
  // forwarder (built after it, so wired here): GET /v1/devices/{sn} on that
  // node's cluster port answers from its own connections alone.
  registry_.SetProbe([forwarder = std::weak_ptr<CClusterForwarder>(forwarder_), bound = config.timing.healthTimeout](
                         const NodeRecord& node, const std::string& sn, std::function<void(HoldAnswer)> done) {
    // A weak_ptr keeps the probe from holding the forwarder alive; once it is gone the answer is
    // Unknown, which the registry treats as moot.
    auto f = forwarder.lock();
    if (!f) return done(HoldAnswer::Unknown);
    f->Call(node, boost::beast::http::verb::get, ProbeTarget(sn), "", bound, [done](const NodeAnswer& a) {
      // No answer gives Unknown, 200 gives Held, 404 gives NotHeld, and any other status (for
      // example 500) gives Unknown.
      done(!a.answered          ? HoldAnswer::Unknown
           : a.status == 200 ? HoldAnswer::Held
           : a.status == 404 ? HoldAnswer::NotHeld
                             : HoldAnswer::Unknown);
    });
  });
}

CClusterMembership::~CClusterMembership() { Stop(); }

void CClusterMembership::Start() {
  // started_ makes Start and Stop idempotent; the destructor's Stop does nothing for a membership
  // that never started.
  if (started_) return;
  started_ = true;
  registry_.Start();
  forwarder_->Start();
  // Pending commands: this node's set memberships in the registry, and the
  // nodes that keep some for a device that registers here are told so.
  if (auto ledger = reach_.Ledger()) {
    // The hook captures `this`; Stop clears it before the membership goes away.
    ledger->SetHoldingHook([this](const std::string& sn, bool holding) { registry_.MarkPending(sn, holding); });
  }
  subscription_ = events_.Subscribe([this](const DeviceEvent& e) {
    if (e.kind == DeviceEvent::Registered) {
      registry_.Registered(e.sn);
      // Each node recorded as keeping pending commands for this SN gets one POST within 2000 ms,
      // and its answer is ignored.
      registry_.PendingHolders(e.sn, [forwarder = std::weak_ptr<CClusterForwarder>(forwarder_), sn = e.sn,
                                      bound = std::chrono::milliseconds(2000)](std::vector<NodeRecord> holders) {
        auto f = forwarder.lock();
        if (!f) return;
        for (const NodeRecord& node : holders) {
          f->Call(node, boost::beast::http::verb::post, "/v1/cluster/pending?sn=" + CClusterForwarder::Hex(sn), "",
                  bound, [](const NodeAnswer&) {});
        }
      });
      // A connection that changed its SN no longer holds the old one.
      if (!e.previousSn.empty()) registry_.Disconnected(e.previousSn);
    }
    if (e.kind == DeviceEvent::Disconnected) registry_.Disconnected(e.sn);
  });
  // The forwarder becomes the remote route only after the registry and the event subscription are
  // running.
  reach_.SetRemote(forwarder_);
}

void CClusterMembership::Stop() {
  if (!started_) return;
  started_ = false;
  // The remote route goes first, so no new request for another node's device reaches a forwarder
  // that is stopping. The registry stops last.
  reach_.SetRemote(nullptr);
  if (auto ledger = reach_.Ledger()) ledger->SetHoldingHook(nullptr);
  events_.Unsubscribe(subscription_);
  forwarder_->Stop();
  registry_.Stop();
}

void CClusterMembership::ListDevices(const std::string& prefix, std::size_t offset, std::size_t limit,
                                     AdminReply reply) {
  ListClusterDevices(*this, prefix, offset, limit, std::move(reply));
}

void CClusterMembership::ListDevicesAfter(const DeviceCursor& cursor, const std::string& prefix, std::size_t limit,
                                          AdminReply reply) {
  ListClusterDevicesAfter(*this, cursor, prefix, limit, std::move(reply));
}

void CClusterMembership::Stats(nlohmann::json mine, AdminReply reply) {
  ClusterStats(*this, std::move(mine), std::move(reply));
}

void CClusterMembership::Forward(const AdminRequest& req, std::chrono::milliseconds bound, AdminResponse offline,
                                 AdminResponse unanswered, AdminReply reply) {
  ForwardDeviceRequest(*this, req, bound, std::move(offline), std::move(unanswered), std::move(reply));
}

void CClusterMembership::Gather(const std::string& target, std::function<void(NodeBodies)> done) {
  forwarder_->FetchAll(target, std::chrono::milliseconds(2000),
                       [done = std::move(done)](std::vector<std::pair<NodeRecord, NodeAnswer>> answers) {
                         NodeBodies out;
                         for (auto& [node, answer] : answers) {
                           // Only a node that answered with status 200 contributes a body; a
                           // timeout or any other status gives nullopt for that node id.
                           out.emplace_back(node.id, answer.answered && answer.status == 200
                                                         ? std::optional<std::string>(std::move(answer.body))
                                                         : std::nullopt);
                         }
                         done(std::move(out));
                       });
}

RegistryFigures CClusterMembership::Figures() const {
  // Without TLS material both handshake counts read 0.
  return RegistryFigures{registry_.Up(), registry_.Commands(), registry_.RoundTrips(), tls_ ? tls_->Handshakes(false) : 0,
                         tls_ ? tls_->Handshakes(true) : 0};
}

}  // namespace velmo
