#include "cluster/NodeHealth.h"

#include <set>

#include "platform/LogText.h"

namespace velmo {

namespace {

// A timer fires a little late or early: a check that started this much less
// than an interval ago is due as well.
constexpr std::chrono::milliseconds kSlack{50};

}  // namespace

CNodeHealth::CNodeHealth(std::chrono::milliseconds interval, std::function<void(std::string_view)> log)
    : interval_(interval), log_(std::move(log)) {}

void CNodeHealth::Keep(const std::vector<NodeRecord>& known) {
  std::set<std::string> keys;
  for (const NodeRecord& n : known) keys.insert(Key(n));
  std::erase_if(nodes_, [&](const auto& entry) { return keys.count(entry.first) == 0; });
  for (const std::string& key : keys) nodes_.try_emplace(key);
}

bool CNodeHealth::Begin(const NodeRecord& node, Clock::time_point now) {
  auto found = nodes_.find(Key(node));
  if (found == nodes_.end()) return false;
  State& s = found->second;
  if (s.running) return false;
  if (s.lastStart != Clock::time_point{} && now + kSlack < s.lastStart + interval_) return false;
  s.running = true;
  s.lastStart = now;
  return true;
}

bool CNodeHealth::End(const NodeRecord& node, Outcome outcome) {
  auto found = nodes_.find(Key(node));
  if (found == nodes_.end()) return false;
  State& s = found->second;
  s.running = false;
  switch (outcome) {
    case Outcome::Answered:
      s.answered = true;
      s.misses = 0;
      if (s.marked && log_) log_("Cluster node " + EscapeLogText(node.id) + " answers again");
      s.marked = false;
      return false;
    case Outcome::Refused:
      // Not hung: a node that refuses is found out by each request at once.
      // A mark stays until the node answers (or leaves the node list).
      s.misses = 0;
      return false;
    case Outcome::TimedOut:
      if (!s.answered) return false;  // never reached: not hung
      if (s.misses < kMissesToMark) ++s.misses;
      if (s.marked || s.misses < kMissesToMark) return false;
      s.marked = true;
      if (log_) log_("Cluster node " + EscapeLogText(node.id) + " is not answering");
      return true;
  }
  return false;
}

void CNodeHealth::Heard(const NodeRecord& node) {
  State& s = nodes_[Key(node)];
  s.answered = true;
  s.misses = 0;
}

bool CNodeHealth::Answered(const NodeRecord& node) const {
  auto found = nodes_.find(Key(node));
  return found != nodes_.end() && found->second.answered;
}

bool CNodeHealth::Marked(const NodeRecord& node) const {
  auto found = nodes_.find(Key(node));
  return found != nodes_.end() && found->second.marked;
}

}  // namespace velmo
