/*
 * Reduces each node's devices to fixed keys (an SN hash, online and match flags, times and
 * counts), carries them between nodes as text lines, and merges them into one view of the fleet.
 * ReadFleetKeys reads the devices table, and its text form writes one line per key for
 * ParseFleetKeys to read back. FleetMerge::Add folds each node's keys together by hash, choosing
 * per device the node whose record wins.
 */
#include "inventory/FleetKeys.h"

#include <charconv>
#include <cstdio>
#include <tuple>

#include "inventory/InventoryQueries.h"
#include "inventory/Sql.h"

namespace velmo::inventory {

namespace {

// One field of a key line up to `end` (a space or the line feed); false when
// it is not a number of that form.
template <typename T>
bool Field(std::string_view& text, char end, T* out, int base = 10) {
  const auto stop = text.find(end);
  // A missing delimiter, including a last line without its line feed, fails, and so does an empty
  // field.
  if (stop == std::string_view::npos || stop == 0) return false;
  const char* first = text.data();
  const auto [ptr, ec] = std::from_chars(first, first + stop, *out, base);
  // from_chars must consume the whole field, so "12x", or a sign in the unsigned hash, fails. Only
  // then are the field and its delimiter dropped from the text.
  if (ec != std::errc() || ptr != first + stop) return false;
  text.remove_prefix(stop + 1);
  return true;
}

}  // namespace

std::uint64_t SnHash(std::string_view sn) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a, 64 bits
  for (unsigned char c : sn) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

bool ReadFleetKeys(sqlite3* db, const std::string& q, std::vector<FleetKey>* keys, std::string* error) {
  // The query is folded once. A row matches when the query is empty, or when the folded SN or the
  // folded last address contains it.
  const std::string folded = FoldGbk(q);
  CStatement s(db, "SELECT sn, online, last_seen, first_seen, connections, commands, last_address FROM devices");
  while (s.Next()) {
    const std::string sn = s.ColText(0);
    FleetKey k;
    k.hash = SnHash(sn);
    k.online = s.ColInt(1) > 0;
    k.match = folded.empty() || FoldGbk(sn).find(folded) != std::string::npos ||
              FoldGbk(s.ColText(6)).find(folded) != std::string::npos;
    k.lastSeen = s.ColInt(2);
    k.firstSeen = s.ColInt(3);
    k.connections = s.ColInt(4);
    k.commands = s.ColInt(5);
    keys->push_back(k);
  }
  if (s.Failed()) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  return true;
}

bool ReadFleetKeys(sqlite3* db, const std::string& q, std::string* text, std::string* error) {
  std::vector<FleetKey> keys;
  if (!ReadFleetKeys(db, q, &keys, error)) return false;
  char line[160];
  for (const FleetKey& k : keys) {
    // The hash is always 16 hex digits. A line that fails to format, or does not fit in the
    // buffer, is left out.
    const int n = std::snprintf(line, sizeof line, "%016llx %d %d %lld %lld %lld %lld\n",
                                static_cast<unsigned long long>(k.hash), k.online ? 1 : 0, k.match ? 1 : 0,
                                static_cast<long long>(k.lastSeen), static_cast<long long>(k.firstSeen),
                                static_cast<long long>(k.connections), static_cast<long long>(k.commands));
    if (n > 0 && static_cast<std::size_t>(n) < sizeof line) text->append(line, static_cast<std::size_t>(n));
  }
  return true;
}

bool ParseFleetKeys(std::string_view text, std::size_t most, std::vector<FleetKey>* out) {
  while (!text.empty()) {
    // Checked before each line, so exactly `most` lines pass and one more fails. Keys parsed
    // before a failure stay in out.
    if (out->size() >= most) return false;
    FleetKey k;
    int online = 0, match = 0;
    if (!Field(text, ' ', &k.hash, 16) || !Field(text, ' ', &online) || !Field(text, ' ', &match) ||
        !Field(text, ' ', &k.lastSeen) || !Field(text, ' ', &k.firstSeen) || !Field(text, ' ', &k.connections) ||
        !Field(text, '\n', &k.commands) || online < 0 || online > 1 || match < 0 || match > 1) {
      return false;
    }
    k.online = online == 1;
    k.match = match == 1;
    out->push_back(k);
  }
  return true;
}

void FleetMerge::Add(const std::string& node, const std::vector<FleetKey>& keys) {
  for (const FleetKey& k : keys) {
    Device& d = devices_[k.hash];
    d.online = d.online || k.online;
    // Keeps the latest last_seen across nodes, with ties going to the smaller node id. Connections
    // and commands are summed over all the nodes.
    if (k.lastSeen > d.lastSeen || (k.lastSeen == d.lastSeen && node < d.latest)) {
      d.lastSeen = k.lastSeen;
      d.latest = node;
    }
    d.connections += k.connections;
    d.commands += k.commands;
    if (k.firstSeen < d.firstSeen || (k.firstSeen == d.firstSeen && node < d.earliest)) {
      d.firstSeen = k.firstSeen;
      d.earliest = node;
    }
    // Online first, then the latest last_seen, then the smaller node id.
    const auto mine = std::make_tuple(k.online, k.lastSeen);
    const auto best = std::make_tuple(d.winnerOnline, d.winnerLastSeen);
    // The tuple compares online first, so an online node with last_seen 50 beats an offline one at
    // 100. The match flag comes from the winner alone.
    if (d.winner.empty() || mine > best || (mine == best && node < d.winner)) {
      d.winner = node;
      d.winnerOnline = k.online;
      d.winnerLastSeen = k.lastSeen;
      d.match = k.match;
    }
  }
}

const FleetMerge::Device* FleetMerge::Find(std::string_view sn) const {
  const auto found = devices_.find(SnHash(sn));
  return found == devices_.end() ? nullptr : &found->second;
}

void FleetMerge::Count(std::int64_t* all, std::int64_t* online) const {
  *all = *online = 0;
  for (const auto& [hash, d] : devices_) {
    // Counts only devices whose winning record matched the query, and counts as online only those
    // among them.
    if (!d.match) continue;
    ++*all;
    if (d.online) ++*online;
  }
}

}  // namespace velmo::inventory
