/*
 * Keeps CRC-32 values in a least-recently-used cache keyed by file identity. entries_ maps each
 * identity to its CRC and to its node in order_, which lists identities most recently used first.
 * A hit moves that node to the front, and eviction drops the back. Every method holds lock_ for
 * its whole body.
 */
#include "protocol/CrcCache.h"

#include <functional>

namespace velmo {

FileIdentity FileIdentity::Of(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.mtimeSec = st.st_mtim.tv_sec;
  id.mtimeNsec = st.st_mtim.tv_nsec;
  id.ctimeSec = st.st_ctim.tv_sec;
  id.ctimeNsec = st.st_ctim.tv_nsec;
  return id;
}

std::size_t CCrcCache::Hash::operator()(const FileIdentity& id) const {
  std::size_t h = 0;
  for (std::uint64_t v : {id.device, id.inode, id.size, static_cast<std::uint64_t>(id.mtimeSec),
                          static_cast<std::uint64_t>(id.mtimeNsec), static_cast<std::uint64_t>(id.ctimeSec),
                          static_cast<std::uint64_t>(id.ctimeNsec)}) {
    // Folds each field into h in the hash_combine manner, with the 64-bit golden-ratio constant,
    // so identities that differ in one field spread apart.
    h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

std::optional<std::uint32_t> CCrcCache::Find(const FileIdentity& id) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    ++misses_;
    return std::nullopt;
  }
  ++hits_;
  // splice relinks the node without copying it, so the iterator kept in entries_ stays valid.
  order_.splice(order_.begin(), order_, it->second.second);
  return it->second.first;
}

void CCrcCache::Store(const FileIdentity& id, std::uint32_t crc) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    it->second.first = crc;
    order_.splice(order_.begin(), order_, it->second.second);
    return;
  }
  // The constructor makes capacity_ at least 1, so order_ has a back to evict here; the key is
  // erased from entries_ before its node is popped.
  if (entries_.size() >= capacity_) {
    entries_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(id);
  entries_.emplace(id, std::make_pair(crc, order_.begin()));
}

std::uint64_t CCrcCache::Hits() const {
  std::lock_guard<std::mutex> lock(lock_);
  return hits_;
}

std::uint64_t CCrcCache::Misses() const {
  std::lock_guard<std::mutex> lock(lock_);
  return misses_;
}

std::size_t CCrcCache::Size() const {
  std::lock_guard<std::mutex> lock(lock_);
  return entries_.size();
}

}  // namespace velmo
