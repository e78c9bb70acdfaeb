// CClusterRegistry: this node's side of the fleet's shared device registry,
// kept in Redis.
//
// Keys:
//   velmo:sn:<SN bytes>   "<generation> <node id>": the node holding the
//                         device and the registration that wrote it (see
//                         ParseEntry); expires after entryTtl unless that
//                         node refreshes it
//   velmo:generation      the fleet's one registration counter (INCR)
//   velmo:node:<node id>  the node's advertised cluster address and UTC
//                         offset (NodeRecordText.h); expires after nodeTtl
//                         unless the node refreshes it
//   velmo:nodes           the set of node ids (a member whose record has
//                         expired is dropped by the first node to see it)
//   velmo:pending:<SN>    the set of node ids that keep commands waiting
//                         for the SN (MarkPending, PendingHolders)
//
// Generations. Every registration takes the next number of one counter
// shared by the fleet, in the same script that writes the entry (so the
// entry a registration writes is always later than the one it replaces).
// One counter rather than one per SN: it costs one key however many SNs
// come and go, where a counter per SN would stay in Redis for every device
// that never comes back (or, given an expiry, could start again below an
// entry restored from a snapshot). The script also lifts the counter past
// an entry's generation that is ahead of it (a counter lost or restored
// older than the entries).
//
// A registration overwrites the SN's entry: the most recent registration
// owns the SN. This node remembers the exact value it wrote for each SN and
// removes (on a disconnection with no other connection here holding the
// SN, and on Stop) only an entry still equal to it.
//
// Healing, on the refresh round (every refreshInterval), for each SN held
// here: an entry equal to what this node wrote is extended; one that is
// missing, malformed, or names this node but is not what it wrote (a
// restarted node, a restored snapshot, an entry pinned by hand) is written
// again with a new generation; one that names another node X makes this
// node ask X on its cluster port whether X holds the SN (through the probe
// set with SetProbe). X holds it: X's registration is the later one, and
// this node marks the SN superseded (Superseded): its own older connection
// is passed over and requests go to X. X does not hold it, or X has no node
// record: the entry is written again for this node, provided it is still
// the one that was seen (compare and set). X cannot be asked: nothing
// changes this round. The mark goes when the entry names this node again,
// when this node registers the SN again, or when no connection here holds
// it any more.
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
// Thread safety: SetProbe before Start, Start and Stop on the owner's
// thread; everything else from any thread. Callbacks given to the
// constructor and to Lookup run on the registry thread and must not wait;
// the probe is called on the registry thread and its completion may run on
// any thread.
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
#include <unordered_map>
#include <unordered_set>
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

// What a velmo:sn:<SN> value says.
struct RegistryEntry {
  std::uint64_t generation = 0;
  std::string node;
};

// Another node's answer to "do you hold this SN?".
enum class HoldAnswer { Held, NotHeld, Unknown };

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
  // Asks `node` whether one of its own connections holds `sn` (GBK); `done`
  // runs once, on any thread, with Unknown when it could not be asked.
  using NodeProbe =
      std::function<void(const NodeRecord& node, const std::string& sn, std::function<void(HoldAnswer)> done)>;

  CClusterRegistry(const ClusterConfig& config, ClusterRegistryHooks hooks);
  ~CClusterRegistry();  // Stop()
  CClusterRegistry(const CClusterRegistry&) = delete;
  CClusterRegistry& operator=(const CClusterRegistry&) = delete;

  // The way to ask another node about an SN (without it, an entry naming
  // another node is left as it is). Before Start.
  void SetProbe(NodeProbe probe) { probe_ = std::move(probe); }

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

  // True when a connection here holds `sn` but a later registration on
  // another node owns it: requests for it go to that node. O(1).
  bool Superseded(const std::string& sn) const;
  // How many SNs are superseded now.
  std::size_t SupersededCount() const { return supersededCount_.load(); }

  // The entry a velmo:sn:<SN> value says: "<generation> <node id>", the
  // generation 1 to 15 decimal digits without a leading zero, the id 1 to
  // 128 bytes without white space. Nothing for anything else, which counts
  // as no entry everywhere.
  static std::optional<RegistryEntry> ParseEntry(std::string_view value);
  static std::string EntryText(const RegistryEntry& entry) {
    return std::to_string(entry.generation) + " " + entry.node;
  }

  // The live nodes (this one included), as last read: at most nodeInterval old.
  std::vector<NodeRecord> Nodes() const;
  // The other nodes (not this one) of the last node list read, kept while the
  // registry cannot be read: at most kMaxKnownNodes of them, by id.
  std::vector<NodeRecord> KnownNodes() const;
  // The live nodes read now (on the registry thread): `done` gets them, or
  // the last ones read when the registry cannot be reached.
  void ReadNodes(std::function<void(std::vector<NodeRecord>)> done);

  // Commands that wait for an offline device (ICommandLedger) are kept by
  // the node that accepted them: velmo:pending:<SN> is the set of those
  // nodes. `holding`: this node now keeps some for `sn` (added to the set),
  // or none any more (removed). The SNs held are remembered (the ledger
  // bounds them) and added again on every connection to Redis, so marks made
  // before the registry was reached, during an outage, or lost by Redis
  // itself come back.
  void MarkPending(const std::string& sn, bool holding);
  // The other nodes (not this one) that keep commands for `sn`, with their
  // records. Asked again on the next connection while the registry cannot
  // be reached (the oldest questions beyond a bound get none). `done` runs
  // once on the registry thread (or the calling one, at once).
  void PendingHolders(const std::string& sn, std::function<void(std::vector<NodeRecord>)> done);
  static std::string PendingKey(std::string_view sn) { return "velmo:pending:" + std::string(sn); }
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
  static constexpr const char* kGenerationKey = "velmo:generation";

 private:
  struct Op {
    // Reclaim: write the entry for this node if it is still `seen`.
    // Probed: the answer of the node an entry named (`answer`), asked while
    // the entry was `seen` and this node's own value `written`.
    // PendingAdd, PendingRemove: this node in velmo:pending:<sn> or not;
    // PendingRead: the members of that set (`nodes`).
    enum Kind { Register, Unregister, Lookup, Nodes, Reclaim, Probed, PendingAdd, PendingRemove, PendingRead } kind;
    std::string sn;
    LookupDone done;
    std::function<void(std::vector<NodeRecord>)> nodes;
    std::optional<std::string> seen;  // nothing: no entry
    std::string written;
    HoldAnswer answer = HoldAnswer::Unknown;
  };
  // What the refresh found for an SN held here that is not this node's own
  // entry: its value (nothing: none).
  struct Finding {
    std::string sn;
    std::optional<std::string> value;
  };
  class Pipeline;

  void Queue(Op::Kind kind, const std::string& sn);  // a write, for the registry thread
  void QueueOp(Op op);                                // any op, unless stopping
  void Run();
  bool Connect(std::string* why);
  // With Sentinel: true when the sentinels name another primary than the
  // one connected to (the connection is closed and the move logged).
  bool PrimaryMoved();
  // Leaving a primary that is no longer the one: the writes of the last
  // kReplayWindow are made again on the next one.
  void LeavePrimary();
  // Writes sent to Redis (registrations and removals), remembered for
  // LeavePrimary; `removed`: the value a removal took away ("" for a
  // registration).
  void Remember(const std::string& sn, const std::string& removed);
  // `ops` go back to the front of the queue, for the next connection
  // (those already answered are left out).
  void Requeue(std::deque<Op>& ops);
  void Drop(const std::string& why);  // the connection failed: lost
  // One round trip for `ops`, and the refresh or node record when due.
  bool Exchange(std::deque<Op>& ops, bool refresh, bool node, std::string* why);
  void RefreshNodes(const std::vector<std::string>& members, std::string* why);
  // The record of node `id`, read when not known (or always, when `fresh`:
  // a node restarted elsewhere is reached at once); none when it has no
  // record (or the read failed: the link is then closed).
  std::optional<NodeRecord> Holder(const std::string& id, bool fresh = false);
  void RemoveOwnEntries();
  // The address in node `id`'s record `text`; says once per node when its
  // UTC offset differs from this node's (devices take their clock from the
  // node that holds them).
  std::string ReadNodeRecord(const std::string& id, std::string_view text);
  // Answers the questions of `ops` as unknown and keeps their writes for the
  // next connection. Questions for a device's pending commands are kept
  // too (at most kMaxUnasked; not when `stopping`): asked on the next
  // connection, so a device that registered while Redis could not be
  // reached still gets its commands.
  void FailLookups(std::deque<Op>& ops, bool stopping = false);
  // Registry thread: acts on what the refresh found (writes again, asks
  // other nodes, keeps or clears the marks); false when the link failed.
  bool Heal(const std::vector<std::string>& refreshed, std::vector<Finding>& findings);
  void Probe(const NodeRecord& node, const std::string& sn, const std::string& seen);
  void Mark(const std::string& sn, bool superseded);
  // Registry thread: this node's value for `sn`, "" when it wrote none.
  const std::string& Written(const std::string& sn) const;

  const ClusterConfig config_;
  const ClusterRegistryHooks hooks_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Op> queue_;  // guarded by mutex_
  std::unordered_set<std::string> pendingHere_;  // guarded by mutex_: SNs this node keeps commands for
  bool stop_ = false;     // guarded by mutex_
  std::map<std::string, std::string> nodes_;  // guarded by mutex_: id -> address
  // Registry thread.
  platform::CThreadOwner owner_;
  CRedisLink link_;          // the registry's Redis (the primary with Sentinel)
  bool lostLogged_ = false;
  std::set<std::string> zoneSaid_;  // nodes whose other time zone was logged
  std::set<std::string> unwritten_;  // registered here while Redis could not be reached
  std::deque<Op> unasked_;           // PendingRead questions kept for the next connection
  static constexpr std::size_t kMaxUnasked = 10000;
  // With Sentinel: the SNs written in the last kReplayWindow (oldest first,
  // at most kMaxRecent), and those to write again on the next primary.
  struct RecentWrite {
    std::chrono::steady_clock::time_point at;
    std::string sn;
    std::string removed;  // a removal: the value it removed; a registration: ""
  };
  std::deque<RecentWrite> recent_;
  std::map<std::string, std::string> replay_;  // SN -> as RecentWrite::removed
  // The exact value this node wrote for each SN it holds.
  std::unordered_map<std::string, std::string> written_;
  // SNs whose entry's node is being asked, since when.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> probing_;
  NodeProbe probe_;  // set before Start
  // The superseded SNs: any thread.
  mutable std::mutex marksMutex_;
  std::unordered_set<std::string> superseded_;  // guarded by marksMutex_
  std::atomic<std::size_t> supersededCount_{0};  // its size, read without the lock
  std::atomic<bool> up_{false};
  std::atomic<std::uint64_t> commands_{0};
  std::atomic<std::uint64_t> roundTrips_{0};
  bool primaryChanged_ = false;  // guarded by mutex_: the watch names another primary
  std::unique_ptr<CSentinelWatch> watch_;  // with Sentinel; stopped before the thread
};

}  // namespace velmo
