#include "cluster/ClusterRegistry.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include "cluster/NodeRecordText.h"
#include "platform/LogText.h"

namespace velmo {

namespace {

using Clock = std::chrono::steady_clock;

// Lua for a key that is not a string (a hash put there by hand): read as
// the malformed value "", so every script below sees it the same way.
#define VELMO_READ_ENTRY \
  "local cur = redis.pcall('GET', KEYS[1]) " \
  "if type(cur) == 'table' then cur = '' end "

// Writes KEYS[1] for node ARGV[1] with the next generation of the counter
// KEYS[2] and the expiry ARGV[2] (ms); returns the value written. `cur` is
// the entry's value now: a generation ahead of the counter lifts it. A
// counter that is not a number, or is near the 15 digits a value may carry,
// starts again.
#define VELMO_WRITE_ENTRY \
  "local g = redis.pcall('INCR', KEYS[2]) " \
  "local lift = type(g) ~= 'number' or g > 999999999999990 " \
  "if lift then g = 1 end " \
  "local d = cur and string.match(cur, '^([1-9]%d*) ') " \
  "if d and #d <= 15 and tonumber(d) >= g and tonumber(d) < 999999999999990 then " \
  "  g = tonumber(d) + 1 lift = true " \
  "end " \
  "if lift then redis.call('SET', KEYS[2], string.format('%d', g)) end " \
  "local v = string.format('%d', g) .. ' ' .. ARGV[1] " \
  "redis.call('SET', KEYS[1], v, 'PX', ARGV[2]) " \
  "return v"

// A registration: KEYS[1] is written for this node whatever it held.
constexpr const char kRegisterScript[] = VELMO_READ_ENTRY VELMO_WRITE_ENTRY;
// A rewrite by the refresh: only while KEYS[1] is still what was seen
// (ARGV[3] "1" and the value ARGV[4], or ARGV[3] "0": no entry); false otherwise.
constexpr const char kReclaimScript[] =
    VELMO_READ_ENTRY
    "if ARGV[3] == '1' then "
    "  if cur ~= ARGV[4] then return false end "
    "elseif cur then return false end "
    VELMO_WRITE_ENTRY;
// Extends each of KEYS whose value is this node's own (ARGV[1 + i], never
// ""); returns the index and value (false: none) of each of the others.
// ARGV[1]: the expiry in ms.
constexpr const char kRefreshScript[] =
    "local out = {} "
    "for i, key in ipairs(KEYS) do "
    "  local v = redis.pcall('GET', key) "
    "  if type(v) == 'table' then v = '' end "
    "  if v and v ~= '' and v == ARGV[i + 1] then redis.call('PEXPIRE', key, ARGV[1]) "
    "  else out[#out + 1] = i out[#out + 1] = v end "
    "end "
    "return out";
// Removes KEYS[1] while it is ARGV[1].
constexpr const char kRemoveScript[] =
    "if redis.pcall('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";

#undef VELMO_READ_ENTRY
#undef VELMO_WRITE_ENTRY

constexpr std::size_t kRefreshChunk = 1000;  // keys per refresh call
// Other nodes being asked about SNs at once; the rest wait for the next round.
constexpr std::size_t kMaxProbes = 1024;
constexpr std::size_t kMaxNodeId = 128;
constexpr std::size_t kMaxGenerationDigits = 15;

using Reply = RedisReply;

}  // namespace

// Commands appended to the connection, then their replies read in order,
// each within the call time-out.
class CClusterRegistry::Pipeline {
 public:
  Pipeline(CRedisLink& link, std::chrono::milliseconds timeout, std::atomic<std::uint64_t>& counter)
      : link_(link), timeout_(timeout), counter_(counter) {}
  void Add(std::initializer_list<std::string_view> args) { Add(std::vector<std::string_view>(args)); }
  void Add(const std::vector<std::string_view>& args) {
    link_.Append(args);
    ++count_;
    ++counter_;
  }
  std::size_t Count() const { return count_; }
  // The next reply; null (with `why`) when the connection failed.
  // An error reply (a full, read-only or loading Redis refuses writes) counts
  // as a failure too: the connection is dropped and everything written again
  // once Redis takes it.
  Reply Next(std::string* why) {
    Reply reply = link_.Next(timeout_, why);
    if (!reply) return nullptr;
    if (reply->type == REDIS_REPLY_ERROR) {
      *why = CRedisLink::ErrorText(*reply);
      link_.Close();
      return nullptr;
    }
    return reply;
  }

 private:
  CRedisLink& link_;
  const std::chrono::milliseconds timeout_;
  std::atomic<std::uint64_t>& counter_;
  std::size_t count_ = 0;
};

CClusterRegistry::CClusterRegistry(const ClusterConfig& config, ClusterRegistryHooks hooks)
    : config_(config), hooks_(std::move(hooks)) {
  if (config_.sentinels.empty()) return;
  watch_ = std::make_unique<CSentinelWatch>(
      config_,
      [this] {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          primaryChanged_ = true;
        }
        wake_.notify_one();
      },
      commands_, roundTrips_);
}

CClusterRegistry::~CClusterRegistry() { Stop(); }

void CClusterRegistry::Start() {
  if (thread_.joinable()) return;
  if (watch_) watch_->Start();
  thread_ = std::thread([this] {
    platform::NameCurrentThread("velmo-registry");
    owner_.Bind();
    Run();
  });
}

void CClusterRegistry::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (watch_) watch_->Stop();  // a wait for its round ends
  if (thread_.joinable()) thread_.join();
}

void CClusterRegistry::Registered(const std::string& sn) {
  // The newest registration is this one: the connection here is used at once.
  Mark(sn, false);
  Queue(Op::Register, sn);
}

void CClusterRegistry::Disconnected(const std::string& sn) { Queue(Op::Unregister, sn); }

void CClusterRegistry::Queue(Op::Kind kind, const std::string& sn) {
  if (sn.empty()) return;
  Op op;
  op.kind = kind;
  op.sn = sn;
  QueueOp(std::move(op));
}

void CClusterRegistry::QueueOp(Op op) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;
    queue_.push_back(std::move(op));
  }
  wake_.notify_one();
}

bool CClusterRegistry::Superseded(const std::string& sn) const {
  if (supersededCount_.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard<std::mutex> lock(marksMutex_);
  return superseded_.count(sn) != 0;
}

void CClusterRegistry::Mark(const std::string& sn, bool superseded) {
  if (!superseded && supersededCount_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> lock(marksMutex_);
  if (superseded) {
    superseded_.insert(sn);
  } else {
    superseded_.erase(sn);
  }
  supersededCount_.store(superseded_.size(), std::memory_order_relaxed);
}

const std::string& CClusterRegistry::Written(const std::string& sn) const {
  static const std::string kNone;
  auto found = written_.find(sn);
  return found == written_.end() ? kNone : found->second;
}

std::optional<RegistryEntry> CClusterRegistry::ParseEntry(std::string_view value) {
  const std::size_t space = value.find(' ');
  if (space == std::string_view::npos || space == 0 || space > kMaxGenerationDigits || value[0] == '0') {
    return std::nullopt;
  }
  RegistryEntry entry;
  auto [end, ec] = std::from_chars(value.data(), value.data() + space, entry.generation);
  if (ec != std::errc() || end != value.data() + space) return std::nullopt;
  const std::string_view node = value.substr(space + 1);
  if (node.empty() || node.size() > kMaxNodeId || node.find_first_of(" \t\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  entry.node.assign(node);
  return entry;
}

void CClusterRegistry::Lookup(const std::string& sn, LookupDone done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Unreachable (or stopping): unknown, at once.
    if (!stop_ && up_.load() && !sn.empty()) {
      Op op;
      op.kind = Op::Lookup;
      op.sn = sn;
      op.done = std::move(done);
      queue_.push_back(std::move(op));
      done = nullptr;
    }
  }
  if (done) return done(LookupResult{sn.empty() ? LookupResult::State::Nowhere : LookupResult::State::Unknown, {}});
  wake_.notify_one();
}

void CClusterRegistry::ReadNodes(std::function<void(std::vector<NodeRecord>)> done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stop_ && up_.load()) {
      Op op;
      op.kind = Op::Nodes;
      op.nodes = std::move(done);
      queue_.push_back(std::move(op));
      done = nullptr;
    }
  }
  if (done) return done(Nodes());
  wake_.notify_one();
}

void CClusterRegistry::MarkPending(const std::string& sn, bool holding) {
  if (sn.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (holding) {
      pendingHere_.insert(sn);
    } else {
      pendingHere_.erase(sn);
    }
    if (stop_ || !up_.load()) return;  // added again on the next connection
    Op op;
    op.kind = holding ? Op::PendingAdd : Op::PendingRemove;
    op.sn = sn;
    queue_.push_back(std::move(op));
  }
  wake_.notify_one();
}

void CClusterRegistry::PendingHolders(const std::string& sn, std::function<void(std::vector<NodeRecord>)> done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stop_ && !sn.empty()) {
      Op op;
      op.kind = Op::PendingRead;
      op.sn = sn;
      op.nodes = std::move(done);
      queue_.push_back(std::move(op));
      done = nullptr;
    }
  }
  if (done) return done({});
  wake_.notify_one();
}

std::vector<NodeRecord> CClusterRegistry::KnownNodes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<NodeRecord> out;
  for (const auto& [id, address] : nodes_) {  // by id
    if (out.size() >= kMaxKnownNodes) break;
    if (id != config_.nodeId) out.push_back(NodeRecord{id, address});
  }
  return out;
}

std::vector<NodeRecord> CClusterRegistry::Nodes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<NodeRecord> out;
  for (const auto& [id, address] : nodes_) out.push_back(NodeRecord{id, address});
  return out;
}

void CClusterRegistry::FailLookups(std::deque<Op>& ops, bool stopping) {
  if (stopping) {
    for (Op& op : unasked_) ops.push_back(std::move(op));
    unasked_.clear();
  }
  for (Op& op : ops) {
    // A registration that did not reach Redis is made again once it can be
    // reached: the refresh alone would not take an SN back from another node.
    if (op.kind == Op::Register) unwritten_.insert(op.sn);
    if (op.kind == Op::Unregister) {
      unwritten_.erase(op.sn);
      if (!hooks_.heldHere(op.sn)) {
        // Its entry, if Redis kept it, expires on its own.
        written_.erase(op.sn);
        probing_.erase(op.sn);
        Mark(op.sn, false);
      }
    }
    if (op.kind == Op::Probed) probing_.erase(op.sn);  // asked again on the next round
    if (op.kind == Op::Lookup && op.done) op.done(LookupResult{});  // unknown
    if (op.kind == Op::Nodes && op.nodes) {
      auto nodes = std::move(op.nodes);
      op.nodes = nullptr;
      nodes(Nodes());
    }
    if (op.kind == Op::PendingRead && op.nodes) {
      if (!stopping) {
        if (unasked_.size() >= kMaxUnasked) {
          auto oldest = std::move(unasked_.front().nodes);
          unasked_.pop_front();
          if (oldest) oldest({});
        }
        unasked_.push_back(std::move(op));
        continue;
      }
      auto nodes = std::move(op.nodes);
      op.nodes = nullptr;
      nodes({});
    }
  }
  ops.clear();
}

bool CClusterRegistry::Connect(std::string* why) {
  owner_.Check("CClusterRegistry::Connect");
  const auto timeout = config_.timing.callTimeout;
  const bool sentinel = !config_.sentinels.empty();
  RedisAddress server{config_.redisHost, config_.redisPort};
  if (sentinel) {
    CSentinelWatch::Primary primary;
    if (!watch_->Current(&primary, why)) {
      watch_->AskNow();  // the first answers, at start
      watch_->WaitRound(timeout);
      if (!watch_->Current(&primary, why)) return false;
    }
    server = primary.address;
  }
  if (!link_.Connect(server.host, server.port, RedisTls{config_.redisTls, config_.redisCaPem}, timeout, why)) {
    return false;
  }
  // One round trip: AUTH, PING (a Redis that asks for a password, or is
  // still loading, refuses everything: it is not reachable for Velmo), ROLE
  // with Sentinel, SELECT.
  Pipeline p(link_, timeout, commands_);
  const std::string db = std::to_string(config_.redisDb);
  const bool auth = !config_.redisPassword.empty();
  if (auth && config_.redisUser.empty()) p.Add({"AUTH", config_.redisPassword});
  if (auth && !config_.redisUser.empty()) p.Add({"AUTH", config_.redisUser, config_.redisPassword});
  p.Add({"PING"});
  if (sentinel) p.Add({"ROLE"});
  if (config_.redisDb != 0) p.Add({"SELECT", db});
  ++roundTrips_;
  if (auth) {
    Reply r = link_.Next(timeout, why);
    if (!r) return false;
    if (r->type == REDIS_REPLY_ERROR) {
      const std::string who = config_.redisUser.empty() ? "the default user" : "user " + EscapeLogText(config_.redisUser);
      *why = "Redis at " + link_.Address() + " refused the password for " + who + " (" + CRedisLink::ErrorText(*r) + ")";
      link_.Close();
      return false;
    }
  }
  if (!p.Next(why)) return false;
  if (sentinel) {
    Reply r = p.Next(why);
    if (!r) return false;
    const bool master = r->type == REDIS_REPLY_ARRAY && r->elements > 0 && r->element[0]->type == REDIS_REPLY_STRING &&
                        std::string_view(r->element[0]->str, r->element[0]->len) == "master";
    if (!master) {
      *why = "the server the sentinels name (" + link_.Address() + ") is not a primary";
      link_.Close();
      return false;
    }
  }
  if (config_.redisDb != 0 && !p.Next(why)) return false;
  return true;
}

bool CClusterRegistry::PrimaryMoved() {
  owner_.Check("CClusterRegistry::PrimaryMoved");
  CSentinelWatch::Primary primary;
  std::string why;
  if (!link_.Open() || !watch_->Current(&primary, &why)) return false;
  const std::string now = primary.Text();
  if (now == link_.Address()) return false;
  hooks_.log("Cluster registry: the sentinels name a new primary, " + now + " (was " + link_.Address() + ")");
  link_.Close();
  LeavePrimary();
  return true;
}

void CClusterRegistry::Remember(const std::string& sn, const std::string& removed) {
  if (!watch_) return;
  const auto now = Clock::now();
  while (!recent_.empty() && (recent_.size() >= kMaxRecent || now - recent_.front().at > kReplayWindow)) {
    recent_.pop_front();
  }
  recent_.push_back(RecentWrite{now, sn, removed});
}

void CClusterRegistry::LeavePrimary() {
  const auto since = Clock::now() - kReplayWindow;
  for (const RecentWrite& w : recent_) {
    if (w.at >= since) replay_[w.sn] = w.removed;  // the latest write of an SN decides
  }
  recent_.clear();  // made again on the next primary: remembered from there
}

void CClusterRegistry::Requeue(std::deque<Op>& ops) {
  std::deque<Op> keep;
  for (Op& op : ops) {
    if (op.kind == Op::Lookup && !op.done) continue;    // answered already
    if (op.kind == Op::Nodes && !op.nodes) continue;
    if (op.kind == Op::PendingRead && !op.nodes) continue;
    keep.push_back(std::move(op));
  }
  ops.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.insert(queue_.begin(), std::make_move_iterator(keep.begin()), std::make_move_iterator(keep.end()));
}

void CClusterRegistry::Drop(const std::string& why) {
  link_.Close();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    up_ = false;
  }
  if (!lostLogged_) {
    lostLogged_ = true;
    hooks_.log("Cluster registry lost: " + why);
  }
}

void CClusterRegistry::Run() {
  owner_.Check("CClusterRegistry::Run");
  const auto& t = config_.timing;
  auto nextRefresh = Clock::now();
  auto nextNode = Clock::now();
  auto nextRetry = Clock::now();
  const bool sentinel = !config_.sentinels.empty();
  for (;;) {
    std::deque<Op> ops;
    bool moved = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto due = link_.Open() ? std::min(nextRefresh, nextNode) : nextRetry;
      wake_.wait_until(lock, due, [&] { return stop_ || !queue_.empty() || primaryChanged_; });
      if (stop_) {
        ops.swap(queue_);
        lock.unlock();
        FailLookups(ops, true);
        break;
      }
      ops.swap(queue_);
      moved = primaryChanged_;
      primaryChanged_ = false;
    }
    std::string why;
    // A failover: to the new primary, now (or at once, when none was reached).
    if (sentinel && moved && (!link_.Open() || PrimaryMoved())) nextRetry = Clock::now();
    if (!link_.Open()) {
      if (Clock::now() < nextRetry) {
        FailLookups(ops);  // writes too: the next connection writes every device again
        continue;
      }
      if (!Connect(&why)) {
        nextRetry = Clock::now() + t.retryInterval;
        Drop(why);
        FailLookups(ops);
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        up_ = true;
        // This node's pending marks, whatever Redis kept of them.
        for (const std::string& sn : pendingHere_) {
          Op op;
          op.kind = Op::PendingAdd;
          op.sn = sn;
          ops.push_back(std::move(op));
        }
      }
      if (lostLogged_) hooks_.log("Cluster registry back");
      lostLogged_ = false;
      nextRefresh = nextNode = Clock::now();  // every device and this node's record, now
      // Registrations made meanwhile, as the most recent ones.
      for (const std::string& sn : unwritten_) {
        if (!hooks_.heldHere(sn)) continue;
        Op op;
        op.kind = Op::Register;
        op.sn = sn;
        ops.push_front(std::move(op));
      }
      unwritten_.clear();
      // Pending commands asked for while Redis could not be reached.
      for (Op& op : unasked_) {
        if (hooks_.heldHere(op.sn)) {
          ops.push_back(std::move(op));
        } else if (op.nodes) {
          op.nodes({});
        }
      }
      unasked_.clear();
      // After a failover: the writes the old primary may have kept to itself.
      for (const auto& [sn, removed] : replay_) {
        Op op;
        op.kind = hooks_.heldHere(sn) ? Op::Register : Op::Unregister;
        op.sn = sn;
        op.written = removed;  // a removal: the value it removed, removed again only while it is still there
        ops.push_front(std::move(op));
      }
      replay_.clear();
    }
    const auto now = Clock::now();
    const bool refresh = now >= nextRefresh;
    const bool node = now >= nextNode;
    if (!Exchange(ops, refresh, node, &why)) {
      if (sentinel && why.rfind("READONLY", 0) == 0) {
        // A primary demoted by a failover before the sentinels were heard
        // saying so: ask them again, and the same of the next primary.
        hooks_.log("Cluster registry: " + link_.Address() + " is no longer the primary (" + why + ")");
        link_.Close();
        LeavePrimary();
        Requeue(ops);
        watch_->AskNow();
        watch_->WaitRound(t.callTimeout);
        nextRetry = Clock::now();
        continue;
      }
      FailLookups(ops);
      nextRetry = Clock::now() + t.retryInterval;
      Drop(why);
      continue;
    }
    if (refresh) nextRefresh = now + t.refreshInterval;
    if (node) nextNode = now + t.nodeInterval;
  }
  if (link_.Open()) RemoveOwnEntries();
  link_.Close();
  up_ = false;
  std::lock_guard<std::mutex> lock(marksMutex_);
  superseded_.clear();
  supersededCount_ = 0;
}

bool CClusterRegistry::Exchange(std::deque<Op>& ops, bool refresh, bool node, std::string* why) {
  owner_.Check("CClusterRegistry::Exchange");
  const std::string& me = config_.nodeId;
  const std::string ttl = std::to_string(config_.timing.entryTtl.count());
  Pipeline p(link_, config_.timing.callTimeout, commands_);
  // The order of the replies: the ops, then the refresh chunks, then the node's record.
  std::vector<std::string> keys;  // live until the commands are appended
  keys.reserve(ops.size());
  std::vector<bool> skipped(ops.size(), false);
  std::unordered_set<std::string> writing;  // SNs written by this round's ops: not refreshed too
  for (std::size_t i = 0; i < ops.size(); ++i) {
    Op& op = ops[i];
    keys.push_back(SnKey(op.sn));
    switch (op.kind) {
      case Op::Register:
        p.Add({"EVAL", kRegisterScript, "2", keys.back(), kGenerationKey, me, ttl});
        writing.insert(op.sn);
        Remember(op.sn, "");
        break;
      case Op::Unregister: {
        // Another connection here still holds the SN: its entry stays.
        if (hooks_.heldHere(op.sn)) {
          skipped[i] = true;
          break;
        }
        if (writing.count(op.sn)) {
          // Written earlier in this round: removed in the next one, once
          // the value written is known.
          skipped[i] = true;
          Queue(Op::Unregister, op.sn);
          break;
        }
        // The entry goes only while it is still the one this node wrote.
        auto found = written_.find(op.sn);
        if (found != written_.end()) op.written = std::move(found->second);
        written_.erase(op.sn);
        probing_.erase(op.sn);
        Mark(op.sn, false);
        if (op.written.empty()) {
          skipped[i] = true;
          break;
        }
        p.Add({"EVAL", kRemoveScript, "1", keys.back(), op.written});
        Remember(op.sn, op.written);
        break;
      }
      case Op::Lookup:
        p.Add({"GET", keys.back()});
        break;
      case Op::PendingAdd:
      case Op::PendingRemove:
      case Op::PendingRead:
        keys.back() = PendingKey(op.sn);
        if (op.kind == Op::PendingRead) {
          p.Add({"SMEMBERS", keys.back()});
        } else {
          p.Add({op.kind == Op::PendingAdd ? "SADD" : "SREM", keys.back(), me});
        }
        break;
      case Op::Nodes:
        skipped[i] = true;  // answered with the node records below
        node = true;
        break;
      case Op::Probed:
        probing_.erase(op.sn);
        // Moot once the device left, or registered here again, since the question.
        if (op.answer == HoldAnswer::Unknown || !hooks_.heldHere(op.sn) || Written(op.sn) != op.written) {
          skipped[i] = true;
          break;
        }
        if (op.answer == HoldAnswer::Held) {
          // The named node's registration is the later one: it owns the SN.
          Mark(op.sn, true);
          skipped[i] = true;
          break;
        }
        [[fallthrough]];  // NotHeld: the entry is written again for this node
      case Op::Reclaim:
        if (!hooks_.heldHere(op.sn)) {
          skipped[i] = true;
          break;
        }
        p.Add({"EVAL", kReclaimScript, "2", keys.back(), kGenerationKey, me, ttl, op.seen ? "1" : "0",
               op.seen ? std::string_view(*op.seen) : std::string_view()});
        writing.insert(op.sn);
        break;
    }
  }
  std::size_t chunks = 0;
  std::vector<std::string> refreshed;  // the SNs refreshed, in the order of their keys
  std::vector<std::string> refreshKeys;
  if (refresh) {
    for (std::string& sn : hooks_.localSns()) {
      if (!writing.count(sn)) refreshed.push_back(std::move(sn));
    }
    refreshKeys.reserve(refreshed.size());
    for (const std::string& sn : refreshed) refreshKeys.push_back(SnKey(sn));
    for (std::size_t at = 0; at < refreshKeys.size(); at += kRefreshChunk) {
      const std::size_t n = std::min(kRefreshChunk, refreshKeys.size() - at);
      const std::string count = std::to_string(n);
      std::vector<std::string_view> args{"EVAL", kRefreshScript, count};
      for (std::size_t k = at; k < at + n; ++k) args.push_back(refreshKeys[k]);
      args.push_back(ttl);
      for (std::size_t k = at; k < at + n; ++k) args.push_back(Written(refreshed[k]));
      p.Add(args);
      ++chunks;
    }
  }
  const std::string nodeKey = NodeKey(me);
  const std::string address = node ? NodeRecordText(hooks_.advertise(), LocalUtcOffset()) : "";
  const std::string nodeTtl = std::to_string(config_.timing.nodeTtl.count());
  if (node) {
    p.Add({"SET", nodeKey, address, "PX", nodeTtl});
    p.Add({"SADD", "velmo:nodes", me});
    p.Add({"SMEMBERS", "velmo:nodes"});
  }
  if (p.Count() == 0) return true;
  ++roundTrips_;

  // A look-up's entry: the node id, or nothing (no entry); a reply of another
  // kind leaves the look-up unknown.
  std::vector<std::optional<std::string>> lookupIds(ops.size());
  std::vector<bool> lookupRead(ops.size(), false);
  std::vector<std::vector<std::string>> pendingIds(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (skipped[i]) continue;
    Reply r = p.Next(why);
    if (!r) return false;
    const Op::Kind kind = ops[i].kind;
    if (kind == Op::PendingRead && r->type == REDIS_REPLY_ARRAY) {
      // At most the nodes a fleet lists; ids as ParseEntry takes them.
      for (std::size_t k = 0; k < r->elements && k < kMaxKnownNodes; ++k) {
        const redisReply* e = r->element[k];
        if (e->type != REDIS_REPLY_STRING || e->len == 0 || e->len > 128) continue;
        std::string id(e->str, e->len);
        if (id != me) pendingIds[i].push_back(std::move(id));
      }
    }
    if (kind == Op::Lookup && r->type == REDIS_REPLY_NIL) lookupRead[i] = true;
    if (kind == Op::Lookup && r->type == REDIS_REPLY_STRING) {
      // A malformed entry is no entry.
      lookupRead[i] = true;
      if (auto entry = ParseEntry(std::string_view(r->str, r->len))) lookupIds[i].emplace(std::move(entry->node));
    }
    if ((kind == Op::Register || kind == Op::Reclaim || kind == Op::Probed) && r->type == REDIS_REPLY_STRING) {
      // Written: the entry names this node again.
      written_[ops[i].sn].assign(r->str, r->len);
      Mark(ops[i].sn, false);
    }
  }
  std::vector<Finding> findings;
  for (std::size_t c = 0; c < chunks; ++c) {
    Reply r = p.Next(why);
    if (!r) return false;
    const std::size_t at = c * kRefreshChunk;
    const std::size_t n = std::min(kRefreshChunk, refreshed.size() - at);
    if (r->type != REDIS_REPLY_ARRAY || r->elements % 2 != 0) continue;
    for (std::size_t k = 0; k < r->elements; k += 2) {
      const redisReply* index = r->element[k];
      const redisReply* value = r->element[k + 1];
      if (index->type != REDIS_REPLY_INTEGER || index->integer < 1 || static_cast<std::size_t>(index->integer) > n) {
        continue;
      }
      Finding f{refreshed[at + static_cast<std::size_t>(index->integer) - 1], std::nullopt};
      if (value->type == REDIS_REPLY_STRING) {
        f.value.emplace(value->str, value->len);
      } else if (value->type != REDIS_REPLY_NIL) {
        continue;
      }
      findings.push_back(std::move(f));
    }
  }
  std::vector<std::string> members;
  if (node) {
    for (int k = 0; k < 2; ++k) {
      if (!p.Next(why)) return false;
    }
    Reply r = p.Next(why);
    if (!r) return false;
    if (r->type == REDIS_REPLY_ARRAY) {
      for (std::size_t k = 0; k < r->elements; ++k) {
        if (r->element[k]->type == REDIS_REPLY_STRING) members.emplace_back(r->element[k]->str, r->element[k]->len);
      }
    }
    RefreshNodes(members, why);
    if (!link_.Open()) return false;
  }
  // Answer the look-ups; a node not known yet is read once.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].kind == Op::Nodes) {
      auto nodes = std::move(ops[i].nodes);
      ops[i].nodes = nullptr;
      nodes(Nodes());
    }
    if (ops[i].kind == Op::PendingRead && ops[i].nodes) {
      auto nodes = std::move(ops[i].nodes);
      ops[i].nodes = nullptr;
      std::vector<NodeRecord> holders;
      for (const std::string& id : pendingIds[i]) {
        // Told once per registration: its address as Redis has it now.
        std::optional<NodeRecord> record = Holder(id, true);
        if (!link_.Open()) {
          nodes({});
          return false;
        }
        if (record && !record->address.empty()) holders.push_back(std::move(*record));
      }
      nodes(std::move(holders));
    }
    if (ops[i].kind != Op::Lookup) continue;
    LookupDone done = std::move(ops[i].done);
    ops[i].done = nullptr;  // answered: a failure further on does not answer it again
    LookupResult result;
    if (lookupRead[i] && !lookupIds[i]) result.state = LookupResult::State::Nowhere;
    if (lookupIds[i]) {
      const std::string& id = *lookupIds[i];
      result.state = LookupResult::State::Held;
      result.holder.id = id;
      if (id != me) {
        std::optional<NodeRecord> record = Holder(id);
        if (!link_.Open()) {
          done(LookupResult{});  // the record could not be read: unknown
          return false;
        }
        if (record) result.holder = std::move(*record);
      }
    }
    done(result);
  }
  ops.clear();
  if (refresh && !Heal(refreshed, findings)) {
    *why = "the link failed while a node record was read";
    return false;
  }
  return true;
}

bool CClusterRegistry::Heal(const std::vector<std::string>& refreshed, std::vector<Finding>& findings) {
  owner_.Check("CClusterRegistry::Heal");
  const std::string& me = config_.nodeId;
  if (supersededCount_.load() != 0) {
    // An SN refreshed and not reported: its entry is this node's own again.
    std::unordered_set<std::string> reported;
    for (const Finding& f : findings) reported.insert(f.sn);
    const std::unordered_set<std::string> held(refreshed.begin(), refreshed.end());
    std::vector<std::string> own;
    {
      std::lock_guard<std::mutex> lock(marksMutex_);
      for (const std::string& sn : superseded_) {
        if (held.count(sn) && !reported.count(sn)) own.push_back(sn);
      }
    }
    for (const std::string& sn : own) Mark(sn, false);
  }
  std::map<std::string, std::optional<NodeRecord>> records;  // read once per node this round
  for (Finding& f : findings) {
    std::optional<RegistryEntry> entry = f.value ? ParseEntry(*f.value) : std::nullopt;
    if (entry && entry->node != me) {
      auto known = records.find(entry->node);
      if (known == records.end()) {
        known = records.emplace(entry->node, Holder(entry->node)).first;
        if (!link_.Open()) return false;
      }
      const std::optional<NodeRecord>& holder = known->second;
      // Whether it holds the SN is for that node to say.
      if (holder) {
        Probe(*holder, f.sn, *f.value);
        continue;
      }
      // No record: that node has left the fleet.
    }
    // Missing, malformed, this node's but not what it wrote (a restart, a
    // restored snapshot, a value pinned by hand), or naming a node that has
    // left: written again for this node, if it is still what was seen.
    Op op;
    op.kind = Op::Reclaim;
    op.sn = std::move(f.sn);
    op.seen = std::move(f.value);
    QueueOp(std::move(op));
  }
  return true;
}

void CClusterRegistry::Probe(const NodeRecord& node, const std::string& sn, const std::string& seen) {
  owner_.Check("CClusterRegistry::Probe");
  if (!probe_) return;
  const auto now = Clock::now();
  // An answer that never came (its node's forwarder stopped) does not keep
  // the SN from being asked again.
  const auto lost = 2 * (config_.timing.healthTimeout + config_.timing.connectTimeout);
  auto asking = probing_.find(sn);
  if (asking != probing_.end() && now - asking->second < lost) return;
  if (asking == probing_.end() && probing_.size() >= kMaxProbes) return;  // the next round asks
  probing_[sn] = now;
  probe_(node, sn, [this, sn, seen, written = Written(sn)](HoldAnswer answer) {
    Op op;
    op.kind = Op::Probed;
    op.sn = sn;
    op.seen = seen;
    op.written = written;
    op.answer = answer;
    QueueOp(std::move(op));
  });
}

std::optional<NodeRecord> CClusterRegistry::Holder(const std::string& id, bool fresh) {
  if (!fresh) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = nodes_.find(id);
    if (found != nodes_.end()) return NodeRecord{id, found->second};
  }
  ++commands_;
  ++roundTrips_;
  const std::string key = NodeKey(id);
  std::string why;
  link_.Append({"GET", key});
  Reply r = link_.Next(config_.timing.callTimeout, &why);
  if (!r || r->type == REDIS_REPLY_ERROR) {
    Drop(r ? CRedisLink::ErrorText(*r) : why);
    return std::nullopt;
  }
  if (r->type != REDIS_REPLY_STRING) return std::nullopt;  // its record expired: the node is gone
  std::string address = ReadNodeRecord(id, std::string_view(r->str, r->len));
  std::lock_guard<std::mutex> lock(mutex_);
  nodes_[id] = address;
  return NodeRecord{id, std::move(address)};
}

void CClusterRegistry::RefreshNodes(const std::vector<std::string>& members, std::string* why) {
  if (members.empty()) return;
  Pipeline p(link_, config_.timing.callTimeout, commands_);
  std::vector<std::string> keys;
  for (const std::string& id : members) keys.push_back(NodeKey(id));
  std::vector<std::string_view> args{"MGET"};
  for (const std::string& k : keys) args.push_back(k);
  p.Add(args);
  ++roundTrips_;
  Reply r = p.Next(why);
  if (!r) return Drop(*why);
  if (r->type != REDIS_REPLY_ARRAY || r->elements != members.size()) return;
  std::map<std::string, std::string> live;
  std::vector<std::string> gone;
  for (std::size_t k = 0; k < members.size(); ++k) {
    const redisReply* e = r->element[k];
    if (e->type == REDIS_REPLY_STRING) {
      live[members[k]] = ReadNodeRecord(members[k], std::string_view(e->str, e->len));
    } else {
      gone.push_back(members[k]);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_ = std::move(live);
  }
  if (gone.empty()) return;
  Pipeline drop(link_, config_.timing.callTimeout, commands_);
  std::vector<std::string_view> srem{"SREM", "velmo:nodes"};
  for (const std::string& id : gone) srem.push_back(id);
  drop.Add(srem);
  ++roundTrips_;
  if (!drop.Next(why)) Drop(*why);
}

std::string CClusterRegistry::ReadNodeRecord(const std::string& id, std::string_view text) {
  owner_.Check("CClusterRegistry::ReadNodeRecord");
  NodeRecordFields record = ParseNodeRecord(text);
  constexpr std::size_t kMaxZoneSaid = 1024;  // the ids come from the registry: any number
  if (record.utcOffset && id != config_.nodeId && zoneSaid_.size() < kMaxZoneSaid && !zoneSaid_.contains(id)) {
    const long here = LocalUtcOffset();
    if (*record.utcOffset != here) {
      zoneSaid_.insert(id);
      hooks_.log("Cluster node " + EscapeLogText(id) + " keeps a different time zone (" + UtcOffsetText(here) +
                 " here, " + UtcOffsetText(*record.utcOffset) + " there)");
    }
  }
  return std::move(record.address);
}

void CClusterRegistry::RemoveOwnEntries() {
  owner_.Check("CClusterRegistry::RemoveOwnEntries");
  const std::string& me = config_.nodeId;
  Pipeline p(link_, config_.timing.callTimeout, commands_);
  // Only the entries still equal to what this node wrote.
  std::vector<std::pair<std::string, std::string>> mine;
  for (const std::string& sn : hooks_.localSns()) {
    const std::string& written = Written(sn);
    if (!written.empty()) mine.emplace_back(SnKey(sn), written);
  }
  for (const auto& [key, value] : mine) p.Add({"EVAL", kRemoveScript, "1", key, value});
  const std::string nodeKey = NodeKey(me);
  p.Add({"DEL", nodeKey});
  p.Add({"SREM", "velmo:nodes", me});
  std::string why;
  for (std::size_t i = 0; i < p.Count(); ++i) {
    if (!p.Next(&why)) return;
  }
}

}  // namespace velmo
