// CClusterRegistry: this node's side of the fleet's shared device registry,
// kept in Redis.
//
// Keys:
//   velmo:sn:<SN bytes>   the id of the node holding the device; expires
//                         after entryTtl unless that node refreshes it
//   velmo:node:<node id>  the node's advertised cluster address and UTC
//                         offset (NodeRecordText.h); expires after nodeTtl
//                         unless the node refreshes it
//   velmo:nodes           the set of node ids (a member whose record has
//                         expired is dropped by the first node to see it)
//
// A registration overwrites the SN's entry: the most recent registration
// owns the SN. A disconnection removes the entry only while it still names
// this node and no other connection here holds the SN. The periodic refresh
// extends this node's entries and writes again those that are missing (after
// Redis lost its data, or when the registry comes back), never one that
// names another node.
//
// One thread ("velmo-registry") talks to Redis over one connection
// (CRedisLink: plain or TLS, with AUTH and SELECT when configured); every
// call gives up after callTimeout, so a hung Redis is handled like an
// unreachable one. A password Redis refuses is said in the lost line.
//
// With Sentinel the primary is the server the sentinels name (with the
// highest configuration epoch: CSentinelWatch) and whose ROLE says master.
// When they name another server (a failover), or the primary answers
// READONLY, the registry connects to the new primary at once, and there
// writes this node's devices that are missing and makes again every
// registration and removal it made in the last kReplayWindow: the replica
// stopped copying the old primary when it was promoted, before the
// sentinels said so, and the old primary goes on taking writes for seconds
// after that, so those writes may never have reached the new primary.
// Look-ups that went in the same round trip as a write the demoted primary
// refused (READONLY) are asked again of the new one.
//
// The other threads only queue work; the registry thread sends everything
// queued in one pipelined round trip. While Redis cannot be
// reached, look-ups answer "unknown" at once, writes are dropped (the next
// connection writes every device again) and one log line says so; one more
// says when it is back. The last node list read stays known meanwhile
// (KnownNodes), so that a request can still ask the other nodes.
//
// Thread safety: Start and Stop on the owner's thread; everything else from
// any thread. Callbacks given to the constructor and to Lookup run on the
// registry thread and must not wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cluster/ClusterConfig.h"
#include "cluster/RedisLink.h"
#include "cluster/SentinelWatch.h"
#include "platform/ThreadCheck.h"

namespace velmo {

struct NodeRecord {
  std::string id;
  std::string address;  // HOST:PORT of its cluster port
};

// What the registry says of an SN.
struct LookupResult {
  enum class State {
    Held,     // an entry names `holder`
    Nowhere,  // the registry answered: no entry, no node holds it
    Unknown,  // the registry could not be read: unreachable, past the call
              // time-out, or it answered an error (LOADING, ...)
  };
  State state = State::Unknown;
  // Held: the node the entry names. It may be this node (an entry this node
  // no longer backs), or a node whose record is gone (`address` "").
  NodeRecord holder;
};

// What the registry asks of its node.
struct ClusterRegistryHooks {
  std::function<std::string()> advertise;              // this node's management address, now
  std::function<std::vector<std::string>()> localSns;  // the SNs registered here (GBK, distinct)
  std::function<bool(const std::string& sn)> heldHere;  // a connection here holds `sn`
  std::function<void(std::string_view line)> log;       // one event-log line
};

class CClusterRegistry {
 public:
  using LookupDone = std::function<void(const LookupResult&)>;
  // The most nodes KnownNodes gives: a registry that lists thousands of
  // names does not make every request ask thousands of nodes.
  static constexpr std::size_t kMaxKnownNodes = 256;

  CClusterRegistry(const ClusterConfig& config, ClusterRegistryHooks hooks);
  ~CClusterRegistry();  // Stop()
  CClusterRegistry(const CClusterRegistry&) = delete;
  CClusterRegistry& operator=(const CClusterRegistry&) = delete;

  void Start();
  // Removes this node's entries and record (within the call time-out) and
  // ends the thread. Look-ups still queued answer "unknown".
  void Stop();

  // A device registered here as `sn`.
  void Registered(const std::string& sn);
  // A connection here that had registered as `sn` ended.
  void Disconnected(const std::string& sn);
  // What the registry says of `sn` (see LookupResult); "unknown" at once
  // while the registry cannot be reached. `done` runs once on the registry
  // thread, or on the calling one when it answers at once.
  void Lookup(const std::string& sn, LookupDone done);

  // The live nodes (this one included), as last read: at most nodeInterval old.
  std::vector<NodeRecord> Nodes() const;
  // The other nodes (not this one) of the last node list read, kept while the
  // registry cannot be read: at most kMaxKnownNodes of them, by id.
  std::vector<NodeRecord> KnownNodes() const;
  // The live nodes read now (on the registry thread): `done` gets them, or
  // the last ones read when the registry cannot be reached.
  void ReadNodes(std::function<void(std::vector<NodeRecord>)> done);
  const std::string& NodeId() const { return config_.nodeId; }
  bool Up() const { return up_.load(); }
  // Redis commands sent and round trips made since Start.
  std::uint64_t Commands() const { return commands_.load(); }
  std::uint64_t RoundTrips() const { return roundTrips_.load(); }

  // With Sentinel: how far back the writes made again on a new primary go.
  // The old primary takes writes until the sentinels make it a replica,
  // about 10 s after the switch (Redis 7).
  static constexpr std::chrono::milliseconds kReplayWindow{15000};
  static constexpr std::size_t kMaxRecent = 100000;

  static std::string SnKey(std::string_view sn) { return "velmo:sn:" + std::string(sn); }
  static std::string NodeKey(std::string_view id) { return "velmo:node:" + std::string(id); }

 private:
  struct Op {
    enum Kind { Register, Unregister, Lookup, Nodes } kind;
    std::string sn;
    LookupDone done;
    std::function<void(std::vector<NodeRecord>)> nodes;
  };
  class Pipeline;

  void Queue(Op::Kind kind, const std::string& sn);  // a write, for the registry thread
  void Run();
  bool Connect(std::string* why);
  // With Sentinel: true when the sentinels name another primary than the
  // one connected to (the connection is closed and the move logged).
  bool PrimaryMoved();
  // Leaving a primary that is no longer the one: the writes of the last
  // kReplayWindow are made again on the next one.
  void LeavePrimary();
  // Writes sent to Redis (registrations and removals), remembered for LeavePrimary.
  void Remember(const std::string& sn);
  // `ops` go back to the front of the queue, for the next connection
  // (those already answered are left out).
  void Requeue(std::deque<Op>& ops);
  void Drop(const std::string& why);  // the connection failed: lost
  // One round trip for `ops`, and the refresh or node record when due.
  bool Exchange(std::deque<Op>& ops, bool refresh, bool node, std::string* why);
  void RefreshNodes(const std::vector<std::string>& members, std::string* why);
  // The record of node `id`, read when not known; none when it has no
  // record (or the read failed: the link is then closed).
  std::optional<NodeRecord> Holder(const std::string& id);
  void RemoveOwnEntries();
  // The address in node `id`'s record `text`; says once per node when its
  // UTC offset differs from this node's (devices take their clock from the
  // node that holds them).
  std::string ReadNodeRecord(const std::string& id, std::string_view text);
  void FailLookups(std::deque<Op>& ops);

  const ClusterConfig config_;
  const ClusterRegistryHooks hooks_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Op> queue_;  // guarded by mutex_
  bool stop_ = false;     // guarded by mutex_
  std::map<std::string, std::string> nodes_;  // guarded by mutex_: id -> address
  // Registry thread.
  platform::CThreadOwner owner_;
  CRedisLink link_;          // the registry's Redis (the primary with Sentinel)
  bool lostLogged_ = false;
  std::set<std::string> zoneSaid_;  // nodes whose other time zone was logged
  std::set<std::string> unwritten_;  // registered here while Redis could not be reached
  // With Sentinel: the SNs written in the last kReplayWindow (oldest first,
  // at most kMaxRecent), and those to write again on the next primary.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> recent_;
  std::set<std::string> replay_;
  std::atomic<bool> up_{false};
  std::atomic<std::uint64_t> commands_{0};
  std::atomic<std::uint64_t> roundTrips_{0};
  bool primaryChanged_ = false;  // guarded by mutex_: the watch names another primary
  std::unique_ptr<CSentinelWatch> watch_;  // with Sentinel; stopped before the thread
};

}  // namespace velmo
