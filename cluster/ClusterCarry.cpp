// CClusterForwarder: which node a request for a device held elsewhere goes
// to (see ClusterForwarder.h): the node the registry names, or, when the
// registry cannot say, the holder found by asking every node it knows.
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>

#include "cluster/ClusterForwarder.h"
#include "cluster/HolderChoice.h"

namespace velmo {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The other node decides this much before the caller's bound, so its answer
// is back in time.
constexpr milliseconds kReturnMargin{100};

milliseconds Remaining(Clock::time_point deadline) {
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

// The answer for a request that a node that may hold the device could not be asked.
NodeAnswer NotAnswered() {
  NodeAnswer a;
  a.notAnswered = true;
  return a;
}

}  // namespace

void CClusterForwarder::Carry(std::shared_ptr<const Carried> c, CarryDone done) {
  const std::string sn = c->sn;
  registry_.Lookup(sn, [self = shared_from_this(), c = std::move(c), done = std::move(done)](
                           const LookupResult& found) mutable {
    asio::post(self->io_.Context(), [self, c = std::move(c), found, done = std::move(done)]() mutable {
      self->CarryTo(std::move(c), found, std::move(done));
    });
  });
}

void CClusterForwarder::CarryTo(std::shared_ptr<const Carried> c, const LookupResult& found, CarryDone done) {
  io_.Owner().Check("CClusterForwarder::CarryTo");
  switch (found.state) {
    case LookupResult::State::Nowhere:
      return done(std::nullopt);
    case LookupResult::State::Unknown:
      return AskEveryNode(std::move(c), "", std::move(done));
    case LookupResult::State::Held:
      break;
  }
  const NodeRecord& named = found.holder;
  // An entry naming this node (which does not hold the device, or the
  // request would not be here) or a node without a record is wrong.
  if (named.id == registry_.NodeId() || named.address.empty()) {
    return AskEveryNode(std::move(c), named.id, std::move(done));
  }
  if (health_.Marked(named)) return done(NotAnswered());
  Send(named, c, [self = shared_from_this(), c, named, done = std::move(done)](const NodeAnswer& a) mutable {
    // The node the entry names does not hold the SN: nothing was queued there.
    if (a.answered && c->notHeld(a)) return self->AskEveryNode(std::move(c), named.id, std::move(done));
    // A node that answered its checks and now lets the connection run out
    // of time hangs: it may well hold the device.
    if (!a.sent && a.timedOut && self->health_.Answered(named)) return done(NotAnswered());
    done(a);
  });
}

void CClusterForwarder::AskEveryNode(std::shared_ptr<const Carried> c, const std::string& skip, CarryDone done) {
  io_.Owner().Check("CClusterForwarder::AskEveryNode");
  std::vector<NodeRecord> nodes = registry_.KnownNodes();  // at most kMaxKnownNodes, this one left out
  std::erase_if(nodes, [&](const NodeRecord& n) { return n.id == skip; });
  struct Search {
    std::vector<ProbedHolder> holders;
    bool unasked = false;  // a node did not say whether it holds the SN
    std::size_t waiting = 0;
  };
  auto search = std::make_shared<Search>();
  auto decide = [self = shared_from_this(), search, c, done = std::move(done)]() mutable {
    if (std::optional<NodeRecord> holder = ChooseHolder(search->holders)) {
      return self->Send(*holder, c, [done = std::move(done)](const NodeAnswer& a) { done(a); });
    }
    if (search->unasked) return done(NotAnswered());
    done(std::nullopt);  // every node said that it does not hold it
  };
  for (const NodeRecord& node : nodes) {
    if (health_.Marked(node)) {
      search->unasked = true;
      continue;
    }
    ++search->waiting;
  }
  if (search->waiting == 0) return decide();
  const milliseconds bound = std::min(Remaining(c->deadline), config_.timing.healthTimeout);
  const std::string target = ProbeTarget(c->sn);
  auto shared = std::make_shared<decltype(decide)>(std::move(decide));
  for (const NodeRecord& node : nodes) {
    if (health_.Marked(node)) continue;
    Call(node, http::verb::get, target, "", bound, [search, shared, node, c](const NodeAnswer& a) {
      if (a.answered && a.status == 200) {
        if (std::optional<std::int64_t> at = ProbedRegistration(a.body, c->sn)) {
          search->holders.push_back(ProbedHolder{node, *at});
        } else {
          search->unasked = true;  // an answer that is not a row of this device
        }
      } else if (a.answered ? a.status != 404 : a.timedOut || a.notAnswered) {
        // Any other answer, or none in time. (A node that refuses the
        // connection, or fails authentication, has no device of the fleet.)
        search->unasked = true;
      }
      if (--search->waiting == 0) (*shared)();
    });
  }
}

void CClusterForwarder::Send(const NodeRecord& node, const std::shared_ptr<const Carried>& c, AnswerDone done) {
  // The holder decides this much before the caller's bound.
  const milliseconds wait = std::max(milliseconds(0), Remaining(c->deadline) - kReturnMargin);
  Call(node, c->method, c->target(wait), c->body, Remaining(c->deadline), std::move(done));
}

void CClusterForwarder::ForwardToHolder(const std::string& sn, http::verb method, std::string target,
                                        std::string body, milliseconds bound, CarryDone done) {
  auto c = std::make_shared<Carried>();
  c->sn = sn;
  c->method = method;
  c->target = [target = std::move(target)](milliseconds) { return target; };
  c->body = std::move(body);
  c->notHeld = [](const NodeAnswer& a) { return a.status == 404; };
  c->deadline = Clock::now() + bound;
  Carry(std::move(c), std::move(done));
}

void CClusterForwarder::CallHolder(const char* route, const std::string& sn, const std::string& text, bool lineFeed,
                                   Clock::time_point deadline, CarryDone done) {
  auto c = std::make_shared<Carried>();
  c->sn = sn;
  c->method = http::verb::post;
  c->target = [route, hex = Hex(sn), lineFeed](milliseconds wait) {
    return std::string(route) + "?sn=" + hex + "&lf=" + (lineFeed ? "1" : "0") + "&wait_ms=" +
           std::to_string(wait.count());
  };
  c->body = text;
  // "offline" (a command) or "offline\n" (a query): not held there, nothing queued.
  c->notHeld = [](const NodeAnswer& a) { return a.status == 200 && a.body.rfind("offline", 0) == 0; };
  c->deadline = deadline;
  Carry(std::move(c), std::move(done));
}

void CClusterForwarder::SendCommand(const std::string& sn, const std::string& text, bool lineFeed,
                                    milliseconds bound, platform::GatePtr home,
                                    std::function<void(const RemoteCommandResult&)> done) {
  CallHolder("/v1/cluster/command", sn, text, lineFeed, Clock::now() + bound,
             [home, done = std::move(done)](std::optional<NodeAnswer> a) {
               RemoteCommandResult r;
               if (a && a->answered && a->status == 200) {
                 r.held = a->body != "offline";
                 r.taken = a->body == "taken";
                 r.noRoom = a->body == "not queued";
               } else if (a && a->MayHold()) {
                 r.held = true;  // "not answered": it may wait there
               }
               home->Post([done, r] { done(r); });
             });
}

void CClusterForwarder::SendQuery(const std::string& sn, const std::string& text, bool lineFeed, milliseconds bound,
                                  platform::GatePtr home, std::function<void(const RemoteQueryResult&)> done) {
  CallHolder("/v1/cluster/query", sn, text, lineFeed, Clock::now() + bound,
             [home, done = std::move(done)](std::optional<NodeAnswer> a) {
               RemoteQueryResult r;
               constexpr std::string_view kAnswered = "answered\n";
               if (a && a->answered && a->status == 200) {
                 r.held = a->body.rfind("offline", 0) != 0;
                 if (a->body.compare(0, kAnswered.size(), kAnswered) == 0) {
                   const std::size_t n = std::min(a->body.size() - kAnswered.size(), kDeviceRecordBytes);
                   std::memcpy(r.answer.record.data(), a->body.data() + kAnswered.size(), n);
                   r.answer.length = n;
                   r.answer.taken = r.answer.answered = true;
                 }
               } else if (a && a->MayHold()) {
                 r.held = true;
               }
               home->Post([done, r] { done(r); });
             });
}

}  // namespace velmo
