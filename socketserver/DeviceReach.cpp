#include "socketserver/DeviceReach.h"

#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <vector>

#include "platform/Utf8ToGbk.h"
#include "socketserver/ClientRegistry.h"
#include "socketserver/DeviceCounters.h"
#include "socketserver/ServerClientSocket.h"

namespace velmo {

namespace {

using Clock = std::chrono::steady_clock;

bool Counted(CommandSource source) {
  return source == CommandSource::Api || source == CommandSource::Admin || source == CommandSource::Bulk;
}

std::int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The record's word for an outcome (Pending is recorded by the ledger itself).
CommandStatus StatusOf(CommandOutcome outcome) {
  switch (outcome) {
    case CommandOutcome::Taken: return CommandStatus::Taken;
    case CommandOutcome::Queued: return CommandStatus::NotTaken;
    case CommandOutcome::Offline: return CommandStatus::Offline;
    case CommandOutcome::Pending: return CommandStatus::Pending;
    case CommandOutcome::Refused:
    case CommandOutcome::NoRoom: break;
  }
  return CommandStatus::Dropped;
}

std::size_t CommandLimit(CommandSource source) { return Counted(source) ? kMaxCommandText : kMaxRelayText; }

}  // namespace

ConvertedText ConvertToGbk(std::string_view utf8) {
  ConvertedText out;
  if (utf8.empty()) return out;
  std::vector<char> converted(utf8.size());  // the output is never longer than the input
  int length = 0;
  Utf8ToGbk(utf8.data(), static_cast<int>(utf8.size()), converted.data(), &length);
  out.length = static_cast<std::size_t>(length);
  out.text.assign(converted.data(), strnlen(converted.data(), out.length));
  return out;
}

// One request's decision, on its home. The timer's handler holds it (so it
// lives until its bound has passed or it was decided, and goes with its home's
// context); completions from other threads hold it weakly and reach it
// through the home's gate.
template <class Outcome>
class CDecision : public std::enable_shared_from_this<CDecision<Outcome>> {
 public:
  using Done = std::function<void(const Outcome&)>;

  CDecision(const platform::ThreadHome& home, Done done) : home_(home), timer_(*home.io), done_(std::move(done)) {}

  // Home: after `bound`, decides what `onExpiry` returns (it stops what
  // still waits elsewhere and says how that ended) unless decided before.
  void Bound(std::chrono::milliseconds bound, std::function<Outcome()> onExpiry) {
    timer_.expires_after(bound);
    timer_.async_wait([self = this->shared_from_this(), onExpiry = std::move(onExpiry)](const boost::system::error_code& ec) {
      if (ec || self->decided_) return;
      self->Decide(onExpiry());
    });
  }
  // Home: after `bound`, decides `expired` unless decided before; `onExpiry`
  // (if set) runs first, to stop what still waits elsewhere.
  void Bound(std::chrono::milliseconds bound, Outcome expired, std::function<void()> onExpiry = nullptr) {
    Bound(bound, [expired = std::move(expired), onExpiry = std::move(onExpiry)] {
      if (onExpiry) onExpiry();
      return expired;
    });
  }

  // Home: the first call decides, later ones are ignored.
  void Decide(const Outcome& outcome) {
    home_.owner->Check("CDeviceReach: a decision");
    if (decided_) return;
    decided_ = true;
    timer_.cancel();
    Done done = std::move(done_);
    done(outcome);
  }

  // Home: decides `outcome` in a moment, on the home, as every decision
  // is made (dropped once the home has stopped).
  void DecideSoon(Outcome outcome) {
    home_.gate->Post([self = this->shared_from_this(), outcome = std::move(outcome)] { self->Decide(outcome); });
  }
  // For completions that come through the home's gate already.
  std::weak_ptr<CDecision> Weak() { return this->weak_from_this(); }

 private:
  const platform::ThreadHome home_;
  boost::asio::steady_timer timer_;
  bool decided_ = false;  // home
  Done done_;             // home; moved out by the decision
};

namespace {

using Conn = std::shared_ptr<CServerClientSocket>;

std::chrono::milliseconds Remaining(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// Home: queues `text` for the connection `target` here; `decision` decides
// when the device takes it, or at `bound`.
void CommandHere(const std::shared_ptr<CDecision<CommandOutcome>>& decision, const Conn& target, std::string_view text,
                 bool lineFeed, const platform::GatePtr& home, std::chrono::milliseconds bound) {
  auto wait = CCommandWait::Start(target->Mailbox(), text, lineFeed, home, [weak = decision->Weak()](bool taken) {
    if (auto d = weak.lock()) d->Decide(taken ? CommandOutcome::Taken : CommandOutcome::Queued);
  });
  // The queue and the texts waiting for room in it are full: nothing is queued.
  if (wait->Offered() == SharedRing::Offer::NoRoom) return decision->DecideSoon(CommandOutcome::NoRoom);
  // Not taken in time: Queued when the text stays for a later heartbeat,
  // NoRoom when it never found room (it is withdrawn).
  decision->Bound(bound, [wait] {
    switch (wait->Cancel()) {
      case CCommandWait::Ending::Taken: return CommandOutcome::Taken;
      case CCommandWait::Ending::NotQueued: return CommandOutcome::NoRoom;
      case CCommandWait::Ending::LeftQueued:
      case CCommandWait::Ending::Lost: break;
    }
    return CommandOutcome::Queued;
  });
}

// Home: sends the query `text` to the connection `target` here; `decision`
// decides with its record, or at `bound`.
void QueryHere(const std::shared_ptr<CDecision<QueryOutcome>>& decision, const Conn& target, std::string text,
               bool lineFeed, const platform::GatePtr& home, std::chrono::milliseconds bound) {
  // Refused here; a node that holds the device refuses it the same way.
  if (text.size() > kMaxRelayText) return decision->DecideSoon(QueryOutcome{QueryOutcome::Refused, {}});
  auto wait = CQueryWait::Start(target->Mailbox(), std::move(text), lineFeed, home,
                                [weak = decision->Weak()](const QueryAnswer& answer) {
                                  if (auto d = weak.lock()) {
                                    d->Decide(QueryOutcome{answer.answered ? QueryOutcome::Answered
                                                                           : QueryOutcome::Unanswered,
                                                           answer});
                                  }
                                });
  decision->Bound(bound, QueryOutcome{QueryOutcome::Unanswered, {}}, [wait] { wait->Cancel(); });
}

}  // namespace

CDeviceReach::CDeviceReach(const CClientRegistry& registry, CDeviceCounters& counters, ReachTimings timings)
    : registry_(registry), counters_(counters), timings_(timings) {}

void CDeviceReach::SetRemote(std::shared_ptr<IRemoteDevices> remote) {
  std::lock_guard<std::mutex> lock(remoteLock_);
  remote_ = std::move(remote);
}

std::shared_ptr<IRemoteDevices> CDeviceReach::Remote() const {
  std::lock_guard<std::mutex> lock(remoteLock_);
  return remote_;
}

void CDeviceReach::SetLedger(std::shared_ptr<ICommandLedger> ledger) {
  std::lock_guard<std::mutex> lock(remoteLock_);
  ledger_ = std::move(ledger);
}

std::shared_ptr<ICommandLedger> CDeviceReach::Ledger() const {
  std::lock_guard<std::mutex> lock(remoteLock_);
  return ledger_;
}

std::shared_ptr<IRemoteDevices> CDeviceReach::RemoteFor(const ReachRequest& request) const {
  if (request.scope != ReachScope::Fleet || request.sn.empty()) return nullptr;
  return Remote();
}

bool CDeviceReach::Superseded(const std::string& sn) const {
  auto remote = Remote();
  return remote && !sn.empty() && remote->Superseded(sn);
}

void CDeviceReach::Command(const platform::ThreadHome& home, ReachRequest r, CommandDone done) {
  const bool counted = Counted(r.source);
  const Clock::time_point start = Clock::now();
  if (r.id.empty()) r.id = NewCommandId();
  auto ledger = Ledger();
  CommandRecord record;
  if (ledger) {
    record.id = r.id;
    record.sn = r.sn;
    record.text = r.text.substr(0, CommandLimit(r.source));
    record.source = r.source;
    record.atMs = WallMs();
  }
  // Every outcome passes here: the integrators' commands are counted, and
  // every command recorded, as they are decided.
  auto decided = [this, counted, start, ledger, record, done = std::move(done)](CommandOutcome outcome) mutable {
    if (counted && outcome != CommandOutcome::Refused) {
      if (outcome != CommandOutcome::Offline) counters_.CommandWait(Clock::now() - start);
      // NoRoom is answered as Queued is (not taken in time); its drop is
      // counted apart. A pending command is not taken in time either.
      counters_.Command(outcome == CommandOutcome::Taken     ? CommandResult::Taken
                        : outcome == CommandOutcome::Offline ? CommandResult::Offline
                                                             : CommandResult::Queued);
    }
    if (ledger && outcome != CommandOutcome::Pending) {  // a pending one was recorded as it began to wait
      record.status = StatusOf(outcome);
      record.decidedAtMs = WallMs();
      ledger->Record(record);
    }
    done(outcome);
  };
  // With a lifetime, a command that could not reach its device (offline) or
  // find room waits for the device's next connection instead.
  CommandDone settle = std::move(decided);
  if (r.ttl && ledger && home) {
    settle = [ledger, record, decided = std::move(settle), gate = home.gate,
              expires = record.atMs + std::chrono::duration_cast<std::chrono::milliseconds>(*r.ttl).count()](
                 CommandOutcome outcome) mutable {
      if (outcome != CommandOutcome::Offline && outcome != CommandOutcome::NoRoom) return decided(outcome);
      record.status = CommandStatus::Pending;
      record.decidedAtMs = WallMs();
      ledger->AddPending(record, expires, gate, [decided = std::move(decided)](bool waiting) mutable {
        decided(waiting ? CommandOutcome::Pending : CommandOutcome::NoRoom);
      });
    };
  }
  const bool tooLong = r.text.size() > CommandLimit(r.source);
  if (!home) return settle(tooLong ? CommandOutcome::Refused : CommandOutcome::Offline);
  home.owner->Check("CDeviceReach::Command");

  auto decision = std::make_shared<CDecision<CommandOutcome>>(home, std::move(settle));
  if (tooLong) return decision->DecideSoon(CommandOutcome::Refused);
  const std::chrono::milliseconds bound = std::min(r.bound.value_or(Stage()), Stage());
  Conn target = registry_.FindBySn(r.sn);
  auto remote = RemoteFor(r);
  // A later registration on another node owns the SN: the request goes
  // there, and comes back to the connection here only when no node holds
  // the device after all.
  const bool elsewhere = target && remote && remote->Superseded(r.sn);
  if (target && !elsewhere) return CommandHere(decision, target, r.text, r.lineFeed, home.gate, bound);
  if (remote) {
    // Held by another node, or by none: that node decides within the same bound.
    decision->Bound(bound + timings_.remoteMargin, CommandOutcome::Queued);
    std::string text = elsewhere ? r.text : std::string();  // for the way back here
    remote->SendCommand(r.sn, r.text, r.lineFeed, bound, home.gate,
                        [this, weak = decision->Weak(), elsewhere, sn = r.sn, text = std::move(text),
                         lineFeed = r.lineFeed, gate = home.gate,
                         deadline = start + bound](const RemoteCommandResult& result) {
                          auto d = weak.lock();
                          if (!d) return;
                          if (!result.held && elsewhere) {
                            if (Conn here = registry_.FindBySn(sn)) {
                              return CommandHere(d, here, text, lineFeed, gate, Remaining(deadline));
                            }
                          }
                          d->Decide(!result.held    ? CommandOutcome::Offline
                                    : result.taken  ? CommandOutcome::Taken
                                    : result.noRoom ? CommandOutcome::NoRoom
                                                    : CommandOutcome::Queued);
                        });
    return;
  }
  decision->DecideSoon(CommandOutcome::Offline);
}

void CDeviceReach::Query(const platform::ThreadHome& home, ReachRequest r, QueryDone done) {
  if (!home) return done(QueryOutcome{});
  home.owner->Check("CDeviceReach::Query");
  auto decision = std::make_shared<CDecision<QueryOutcome>>(home, std::move(done));
  const std::chrono::milliseconds bound = std::min(r.bound.value_or(QueryBound()), QueryBound());
  const QueryOutcome unanswered{QueryOutcome::Unanswered, {}};
  const Clock::time_point deadline = Clock::now() + bound;
  Conn target = registry_.FindBySn(r.sn);
  auto remote = RemoteFor(r);
  // As for a command: a later registration elsewhere is asked first.
  const bool elsewhere = target && remote && remote->Superseded(r.sn);
  if (target && !elsewhere) return QueryHere(decision, target, std::move(r.text), r.lineFeed, home.gate, bound);
  if (remote) {
    decision->Bound(bound + timings_.remoteMargin, unanswered);
    std::string text = elsewhere ? r.text : std::string();  // for the way back here
    remote->SendQuery(r.sn, r.text, r.lineFeed, bound, home.gate,
                      [this, weak = decision->Weak(), elsewhere, sn = r.sn, text = std::move(text),
                       lineFeed = r.lineFeed, gate = home.gate, deadline](const RemoteQueryResult& result) {
                        auto d = weak.lock();
                        if (!d) return;
                        if (!result.held && elsewhere) {
                          if (Conn here = registry_.FindBySn(sn)) {
                            return QueryHere(d, here, text, lineFeed, gate, Remaining(deadline));
                          }
                        }
                        if (!result.held) return d->Decide(QueryOutcome{});
                        d->Decide(QueryOutcome{result.answer.answered ? QueryOutcome::Answered
                                                                      : QueryOutcome::Unanswered,
                                               result.answer});
                      });
    return;
  }
  decision->DecideSoon(QueryOutcome{});
}

}  // namespace velmo
