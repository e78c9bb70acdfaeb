/*
 * Keeps the connections by id and indexes those with a non-empty SN twice: bySn_ maps each SN to
 * its holders' ids, smallest first, and shown_ orders the same SNs by the bytes of their UTF-8
 * forms for cursor paging and prefix counts. Both index keys are string_views into a holder's own
 * stored SN, so a key must move to another holder before that SN changes or goes. All state is
 * under mutex_, and version_ grows with each add, removal or SN change so a reader can tell
 * whether what it saw is still current.
 */
#include "socketserver/ClientRegistry.h"

#include <algorithm>

#include "platform/TextCodec.h"
#include "socketserver/ServerClientSocket.h"

namespace velmo {

namespace {

int Sign(int c) { return (c > 0) - (c < 0); }
bool Ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// The length of the leading ASCII bytes that `a` and `b` share. GBK's
// double-byte characters start with a byte of 0x81 or more, so these are
// whole characters in both, and their UTF-8 form is the same bytes.
std::size_t SharedAscii(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  const std::size_t n = std::min(a.size(), b.size());
  while (i < n && a[i] == b[i] && Ascii(a[i])) ++i;
  return i;
}

// How the UTF-8 forms of the GBK SNs `a` and `b` compare (<0, 0, >0),
// bytewise; converts only from the first byte that is not shared ASCII.
int CompareShownForms(std::string_view a, std::string_view b) {
  const std::size_t i = SharedAscii(a, b);
  // One SN ends within the shared head: the shorter comes first, e.g. "AB" before "ABC", and equal
  // lengths give 0.
  if (i == a.size() || i == b.size()) return int{a.size() > i} - int{b.size() > i};
  if (Ascii(a[i]) && Ascii(b[i])) return Sign(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]));
  // Only the differing tails are converted; the shared ASCII head is the same bytes in both forms.
  return Sign(GbkToUtf8(a.substr(i)).compare(GbkToUtf8(b.substr(i))));
}

// How the UTF-8 form of the GBK SN `gbk` compares with the UTF-8 text `utf8`.
int CompareShownWith(std::string_view gbk, std::string_view utf8) {
  const std::size_t i = SharedAscii(gbk, utf8);
  // Every GBK byte shows as at least one UTF-8 byte.
  if (i == gbk.size() || i == utf8.size()) return int{gbk.size() > i} - int{utf8.size() > i};
  // Here utf8[i] differs from gbk[i] or is not ASCII, so this one byte decides.
  if (Ascii(gbk[i])) return Sign(static_cast<unsigned char>(gbk[i]) - static_cast<unsigned char>(utf8[i]));
  return Sign(std::string_view(GbkToUtf8(gbk.substr(i))).compare(utf8.substr(i)));
}

bool ShownStartsWith(std::string_view gbk, std::string_view prefix) {
  if (prefix.empty()) return true;
  const std::size_t i = SharedAscii(gbk, prefix);
  if (i == prefix.size()) return true;
  // The end of the SN, or an ASCII byte that differs from the prefix, rules the prefix out without
  // converting.
  if (i == gbk.size() || Ascii(gbk[i])) return false;
  // Compares only as many converted bytes as the prefix still needs.
  return std::string_view(GbkToUtf8(gbk.substr(i))).substr(0, prefix.size() - i) == prefix.substr(i);
}

}  // namespace

bool CClientRegistry::ShownOrder::operator()(std::string_view a, std::string_view b) const {
  const int c = CompareShownForms(a, b);
  // Equal forms fall back to the raw bytes, so SNs whose forms match but whose bytes differ stay
  // separate entries in shown_.
  return c != 0 ? c < 0 : a < b;
}
bool CClientRegistry::ShownOrder::operator()(std::string_view a, Shown b) const {
  // The overloads with a Shown compare forms only, so lower_bound and upper_bound with one span
  // every SN of that form.
  return CompareShownWith(a, b.utf8) < 0;
}
bool CClientRegistry::ShownOrder::operator()(Shown a, std::string_view b) const {
  return CompareShownWith(b, a.utf8) > 0;
}

std::string_view CClientRegistry::StoredSn(const Entry& entry) { return entry.conn->sn_; }

void CClientRegistry::IndexLocked(std::uint64_t id, Entry& entry) {
  const std::string_view sn = StoredSn(entry);
  if (sn.empty()) return;
  auto [it, added] = bySn_.try_emplace(sn);
  Holders& h = it->second;
  if (added) {
    h.first = id;
    shown_.insert(sn);
  } else {
    if (!h.more) h.more = std::make_unique<std::vector<std::uint64_t>>();
    // Ids stay sorted: first is the smallest and more ascends, e.g. first 7 and id 3 give first 3
    // and more [7]; id 9 then gives more [7, 9].
    if (id < h.first) {
      h.more->insert(h.more->begin(), h.first);
      h.first = id;
    } else {
      h.more->insert(std::upper_bound(h.more->begin(), h.more->end(), id), id);
    }
  }
  entry.indexed = true;
  ++withSn_;
}

void CClientRegistry::UnindexLocked(std::uint64_t id, Entry& entry) {
  if (!entry.indexed) return;
  entry.indexed = false;
  --withSn_;
  const std::string_view sn = StoredSn(entry);
  auto it = bySn_.find(sn);
  if (it == bySn_.end()) return;
  Holders& h = it->second;
  // Removing the smallest promotes the next; with none left the SN leaves both indexes.
  if (h.first == id) {
    if (!h.more || h.more->empty()) {
      shown_.erase(it->first);
      bySn_.erase(it);
      return;
    }
    h.first = h.more->front();
    h.more->erase(h.more->begin());
  } else if (h.more) {
    auto at = std::lower_bound(h.more->begin(), h.more->end(), id);
    if (at != h.more->end() && *at == id) h.more->erase(at);
  }
  if (h.more && h.more->empty()) h.more.reset();
  // The key may be a view of this connection's own SN, which is about to
  // change or go: it becomes a view of the SN of a holder that stays.
  if (it->first.data() == sn.data()) {
    auto node = bySn_.extract(it);
    // The new key views the SN of the holder that is now smallest.
    node.key() = StoredSn(list_.at(node.mapped().first));
    auto shown = shown_.extract(sn);  // the same bytes: the same place
    shown.value() = node.key();
    shown_.insert(std::move(shown));
    bySn_.insert(std::move(node));
  }
}

void CClientRegistry::Append(Ptr connection) {
  const std::uint64_t id = connection->Id();
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, added] = list_.try_emplace(id);
  // A duplicate id is ignored and the given connection is not kept.
  if (!added) return;
  it->second.conn = std::move(connection);
  IndexLocked(id, it->second);  // under the lock: SN changes wait for it
  version_.fetch_add(1, std::memory_order_release);
}

CClientRegistry::Ptr CClientRegistry::EraseLocked(std::map<std::uint64_t, Entry>::iterator it) {
  // Must come before conn moves out: StoredSn reads the SN through entry.conn, and the index keys
  // may view it.
  UnindexLocked(it->first, it->second);
  Ptr found = std::move(it->second.conn);
  list_.erase(it);
  version_.fetch_add(1, std::memory_order_release);
  return found;
}

CClientRegistry::Ptr CClientRegistry::RemoveById(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = list_.find(id);
  return it == list_.end() ? nullptr : EraseLocked(it);
}

CClientRegistry::Ptr CClientRegistry::RemoveByPointer(const CServerClientSocket* connection) {
  return connection ? RemoveById(connection->Id()) : nullptr;
}

CClientRegistry::Ptr CClientRegistry::RemoveFirst() {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_.empty() ? nullptr : EraseLocked(list_.begin());
}

CClientRegistry::Ptr CClientRegistry::FindBySn(std::string_view sn) const {
  if (sn.empty()) return nullptr;  // unregistered connections hold "" and are never a target
  std::lock_guard<std::mutex> lock(mutex_);
  auto holders = bySn_.find(sn);
  if (holders == bySn_.end()) return nullptr;
  auto entry = list_.find(holders->second.first);
  // Of several holders of one SN, the one with the smallest id is returned.
  return entry == list_.end() ? nullptr : entry->second.conn;
}

std::string CClientRegistry::ChangeSn(CServerClientSocket& connection, const std::string& sn) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = list_.find(connection.Id());
  // Only an entry that is this very object gets reindexed; otherwise the SN is stored without
  // touching the indexes.
  const bool listed = it != list_.end() && it->second.conn.get() == &connection;
  if (listed) UnindexLocked(it->first, it->second);  // before the SN it is keyed by changes
  std::string previous = connection.StoreSn(sn);
  if (listed) {
    IndexLocked(it->first, it->second);
    if (previous != sn) version_.fetch_add(1, std::memory_order_release);
  }
  return previous;
}

std::uint64_t CClientRegistry::VisitSns(const std::function<bool(std::string_view sn)>& visit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, entry] : list_) {
    // In id order; connections without an SN are skipped and a false from visit stops early.
    if (entry.indexed && !visit(StoredSn(entry))) break;
  }
  // Read under the same lock, so the version matches the SNs just visited.
  return version_.load(std::memory_order_relaxed);
}

CClientRegistry::CursorPage CClientRegistry::PageAfter(std::string_view after, std::optional<std::size_t> skipEqual,
                                                       std::string_view prefix, std::size_t limit) const {
  CursorPage page;
  std::lock_guard<std::mutex> lock(mutex_);
  // `after` is the UTF-8 form last shown: with skipEqual the page starts at that form and skips
  // that many of its connections, otherwise it starts past it.
  auto at = skipEqual ? shown_.lower_bound(Shown{after}) : shown_.upper_bound(Shown{after});
  if (!prefix.empty()) {
    auto first = shown_.lower_bound(Shown{prefix});
    // A start before the first SN at or past the prefix's form jumps there; with no such SN it
    // moves to the end.
    if (at != shown_.end() && (first == shown_.end() || shown_.key_comp()(*at, *first))) at = first;
  }
  std::vector<std::uint64_t> ids;
  while (at != shown_.end()) {
    if (!ShownStartsWith(*at, prefix)) break;  // past the prefix's SNs
    // One form's connections, oldest first: almost always one SN's.
    ids.clear();
    auto next = at;
    do {
      const Holders& h = bySn_.at(*next);
      ids.push_back(h.first);
      if (h.more) ids.insert(ids.end(), h.more->begin(), h.more->end());
      ++next;
    } while (next != shown_.end() && CompareShownForms(*at, *next) == 0);
    // One SN's holders are sorted already; several SNs of one form are merged into id order.
    if (std::next(at) != next) std::sort(ids.begin(), ids.end());
    std::size_t skip = 0;
    if (skipEqual && CompareShownWith(*at, after) == 0) skip = std::min(*skipEqual, ids.size());
    for (std::size_t k = skip; k < ids.size(); ++k) {
      // Checked before adding, so more is set only when another row exists: limit 2 with rows 9,
      // 12 and 15 left returns 9 and 12 with more true.
      if (page.rows.size() == limit) {
        page.more = true;
        return page;
      }
      page.rows.push_back(list_.at(ids[k]).conn);
    }
    at = next;
  }
  return page;
}

std::size_t CClientRegistry::CountShownWithPrefix(std::string_view prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty prefix matches every indexed SN.
  if (prefix.empty()) return withSn_;
  std::size_t n = 0;
  for (auto at = shown_.lower_bound(Shown{prefix}); at != shown_.end() && ShownStartsWith(*at, prefix); ++at) {
    const Holders& h = bySn_.at(*at);
    n += 1 + (h.more ? h.more->size() : 0);
  }
  return n;
}

std::vector<CClientRegistry::Ptr> CClientRegistry::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Ptr> out;
  out.reserve(list_.size());
  for (const auto& entry : list_) out.push_back(entry.second.conn);
  return out;
}

std::size_t CClientRegistry::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_.size();
}

std::size_t CClientRegistry::CountWithSn() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return withSn_;
}

CClientRegistry::Counts CClientRegistry::CountBoth() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The connections without an SN first, then those with one.
  return Counts{list_.size() - withSn_, withSn_};
}

std::size_t CClientRegistry::CountNoSn() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_.size() - withSn_;
}

}  // namespace velmo
