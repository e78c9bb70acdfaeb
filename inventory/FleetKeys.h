// What one node of a fleet knows of every device in its inventory, in a
// few bytes each, so that the node answering a fleet-wide list can merge the
// nodes' rows of one device into one: counted once, shown once, on the page
// where its merged row belongs.
//
// A device's key is a 64-bit FNV-1a hash of its SN (GBK bytes) with the
// fields the merge needs. The text form is one line a device:
//   "<hash, 16 hex> <online 0|1> <matches q 0|1> <last_seen> <first_seen>
//    <connections> <commands>\n"
// (times in ms since the epoch).
//
// The merge (FleetMerge): a device online on any node is online; its
// last_seen is the latest, first_seen the earliest, its connections and
// commands the nodes' sums. The node whose row "wins" (online there, else
// the latest last_seen; equal ones by the smaller node id) gives the
// address, the reason and whether the device matches the search. Each
// device is placed by the one node's row whose key is the merged one: the
// latest last_seen's for the order by last seen, the earliest first_seen's
// for the order by first seen, the winner's otherwise.
//
// Thread safety: plain functions and values; FleetMerge is owned by one
// thread.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmo::inventory {

struct FleetKey {
  std::uint64_t hash = 0;
  bool online = false;
  bool match = false;
  std::int64_t lastSeen = 0;
  std::int64_t firstSeen = 0;
  std::int64_t connections = 0;
  std::int64_t commands = 0;
};

// The hash of an SN (GBK bytes) the keys carry.
std::uint64_t SnHash(std::string_view sn);

// Every device of the inventory as key lines, appended to `text`; `q` the
// search (GBK, as ListQuery::q; "" matches every device). Returns false on
// an SQL failure (`*error` set).
bool ReadFleetKeys(sqlite3* db, const std::string& q, std::string* text, std::string* error);
// The same keys as values (this node's own, merged without a text between).
bool ReadFleetKeys(sqlite3* db, const std::string& q, std::vector<FleetKey>* keys, std::string* error);

// Parses key lines; false when `text` is not key lines or holds more than
// `most` of them.
bool ParseFleetKeys(std::string_view text, std::size_t most, std::vector<FleetKey>* out);

class FleetMerge {
 public:
  struct Device {
    bool online = false;
    std::int64_t lastSeen = INT64_MIN;
    std::int64_t firstSeen = INT64_MAX;
    std::int64_t connections = 0, commands = 0;
    // The winning row: its node, its state and last_seen, whether it matches.
    std::string winner;
    bool winnerOnline = false;
    std::int64_t winnerLastSeen = INT64_MIN;
    bool match = false;
    std::string earliest;  // the node of the earliest first_seen
    std::string latest;    // the node of the latest last_seen
  };

  // Adds node `node`'s keys.
  void Add(const std::string& node, const std::vector<FleetKey>& keys);
  // The merged device of `sn` (GBK); null when no node gave its key.
  const Device* Find(std::string_view sn) const;
  // Devices that match the search: all, and online among them.
  void Count(std::int64_t* all, std::int64_t* online) const;

 private:
  std::unordered_map<std::uint64_t, Device> devices_;
};

}  // namespace velmo::inventory
