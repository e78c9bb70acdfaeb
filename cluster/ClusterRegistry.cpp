#include "cluster/ClusterRegistry.h"

#include <algorithm>
#include <memory>

#include "cluster/NodeRecordText.h"
#include "platform/LogText.h"

namespace velmo {

namespace {

using Clock = std::chrono::steady_clock;

// Extends this node's entries among KEYS and writes those that are missing;
// an entry naming another node is left alone. ARGV: the expiry in ms, the node id.
constexpr const char kRefreshScript[] =
    "local n = 0 "
    "for _, key in ipairs(KEYS) do "
    "  local v = redis.call('GET', key) "
    "  if not v then redis.call('SET', key, ARGV[2], 'PX', ARGV[1]) n = n + 1 "
    "  elseif v == ARGV[2] then redis.call('PEXPIRE', key, ARGV[1]) end "
    "end "
    "return n";
// Removes KEYS[1] while it names ARGV[1].
constexpr const char kRemoveScript[] =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";

constexpr std::size_t kRefreshChunk = 1000;  // keys per refresh call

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

void CClusterRegistry::Registered(const std::string& sn) { Queue(Op::Register, sn); }

void CClusterRegistry::Disconnected(const std::string& sn) { Queue(Op::Unregister, sn); }

void CClusterRegistry::Queue(Op::Kind kind, const std::string& sn) {
  if (sn.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;
    queue_.push_back(Op{kind, sn, nullptr, nullptr});
  }
  wake_.notify_one();
}

void CClusterRegistry::Lookup(const std::string& sn, LookupDone done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Unreachable (or stopping): unknown, at once.
    if (!stop_ && up_.load() && !sn.empty()) {
      queue_.push_back(Op{Op::Lookup, sn, std::move(done), nullptr});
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
      queue_.push_back(Op{Op::Nodes, "", nullptr, std::move(done)});
      done = nullptr;
    }
  }
  if (done) return done(Nodes());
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

void CClusterRegistry::FailLookups(std::deque<Op>& ops) {
  for (Op& op : ops) {
    // A registration that did not reach Redis is made again once it can be
    // reached: the refresh alone would not take an SN back from another node.
    if (op.kind == Op::Register) unwritten_.insert(op.sn);
    if (op.kind == Op::Unregister) unwritten_.erase(op.sn);
    if (op.kind == Op::Lookup && op.done) op.done(LookupResult{});  // unknown
    if (op.kind == Op::Nodes && op.nodes) {
      auto nodes = std::move(op.nodes);
      op.nodes = nullptr;
      nodes(Nodes());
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

void CClusterRegistry::Remember(const std::string& sn) {
  if (!watch_) return;
  const auto now = Clock::now();
  while (!recent_.empty() && (recent_.size() >= kMaxRecent || now - recent_.front().first > kReplayWindow)) {
    recent_.pop_front();
  }
  recent_.emplace_back(now, sn);
}

void CClusterRegistry::LeavePrimary() {
  const auto since = Clock::now() - kReplayWindow;
  for (const auto& [at, sn] : recent_) {
    if (at >= since) replay_.insert(sn);
  }
  recent_.clear();  // made again on the next primary: remembered from there
}

void CClusterRegistry::Requeue(std::deque<Op>& ops) {
  std::deque<Op> keep;
  for (Op& op : ops) {
    if (op.kind == Op::Lookup && !op.done) continue;    // answered already
    if (op.kind == Op::Nodes && !op.nodes) continue;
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
        FailLookups(ops);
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
      }
      if (lostLogged_) hooks_.log("Cluster registry back");
      lostLogged_ = false;
      nextRefresh = nextNode = Clock::now();  // every device and this node's record, now
      // Registrations made meanwhile, as the most recent ones.
      for (const std::string& sn : unwritten_) {
        if (hooks_.heldHere(sn)) ops.push_front(Op{Op::Register, sn, nullptr, nullptr});
      }
      unwritten_.clear();
      // After a failover: the writes the old primary may have kept to itself.
      for (const std::string& sn : replay_) {
        ops.push_front(Op{hooks_.heldHere(sn) ? Op::Register : Op::Unregister, sn, nullptr, nullptr});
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
  for (std::size_t i = 0; i < ops.size(); ++i) {
    Op& op = ops[i];
    keys.push_back(SnKey(op.sn));
    switch (op.kind) {
      case Op::Register:
        p.Add({"SET", keys.back(), me, "PX", ttl});
        Remember(op.sn);
        break;
      case Op::Unregister:
        // Another connection here still holds the SN: its entry stays.
        if (hooks_.heldHere(op.sn)) {
          skipped[i] = true;
          break;
        }
        p.Add({"EVAL", kRemoveScript, "1", keys.back(), me});
        Remember(op.sn);
        break;
      case Op::Lookup:
        p.Add({"GET", keys.back()});
        break;
      case Op::Nodes:
        skipped[i] = true;  // answered with the node records below
        node = true;
        break;
    }
  }
  std::size_t chunks = 0;
  std::vector<std::string> refreshKeys;
  if (refresh) {
    for (const std::string& sn : hooks_.localSns()) refreshKeys.push_back(SnKey(sn));
    for (std::size_t at = 0; at < refreshKeys.size(); at += kRefreshChunk) {
      const std::size_t n = std::min(kRefreshChunk, refreshKeys.size() - at);
      const std::string count = std::to_string(n);
      std::vector<std::string_view> args{"EVAL", kRefreshScript, count};
      for (std::size_t k = at; k < at + n; ++k) args.push_back(refreshKeys[k]);
      args.push_back(ttl);
      args.push_back(me);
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
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (skipped[i]) continue;
    Reply r = p.Next(why);
    if (!r) return false;
    if (ops[i].kind != Op::Lookup) continue;
    if (r->type == REDIS_REPLY_NIL) lookupRead[i] = true;
    if (r->type == REDIS_REPLY_STRING && r->len > 0) {
      lookupRead[i] = true;
      lookupIds[i].emplace(r->str, r->len);
    }
  }
  for (std::size_t c = 0; c < chunks; ++c) {
    if (!p.Next(why)) return false;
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
  return true;
}

std::optional<NodeRecord> CClusterRegistry::Holder(const std::string& id) {
  {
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
  std::vector<std::string> keys;
  for (const std::string& sn : hooks_.localSns()) keys.push_back(SnKey(sn));
  for (const std::string& key : keys) p.Add({"EVAL", kRemoveScript, "1", key, me});
  const std::string nodeKey = NodeKey(me);
  p.Add({"DEL", nodeKey});
  p.Add({"SREM", "velmo:nodes", me});
  std::string why;
  for (std::size_t i = 0; i < p.Count(); ++i) {
    if (!p.Next(&why)) return;
  }
}

}  // namespace velmo
