// CCrcCache: the CRC-32 of the files downloaded lately, by the file's
// identity (device, inode, size, modification and change time to the
// nanosecond), so that a download header costs one pass over an unchanged
// file however often it is asked for. A file that is written to, replaced or
// touched has another identity and is read again. At most `capacity`
// entries; the least recently used goes first.
//
// Thread safety: any thread (one lock); the file threads share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unordered_map>

namespace velmo {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtimeSec = 0;
  std::int64_t mtimeNsec = 0;
  std::int64_t ctimeSec = 0;
  std::int64_t ctimeNsec = 0;

  static FileIdentity Of(const struct stat& st);
  bool operator==(const FileIdentity&) const = default;
};

class CCrcCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024;

  explicit CCrcCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  CCrcCache(const CCrcCache&) = delete;
  CCrcCache& operator=(const CCrcCache&) = delete;

  // The CRC-32 kept for `id`, counted as a hit; nothing (a miss) otherwise.
  std::optional<std::uint32_t> Find(const FileIdentity& id);
  // Keeps `crc` for `id`, evicting the least recently used entry when full.
  void Store(const FileIdentity& id, std::uint32_t crc);

  // Figures: look-ups answered, look-ups not answered, entries held.
  std::uint64_t Hits() const;
  std::uint64_t Misses() const;
  std::size_t Size() const;

 private:
  struct Hash {
    std::size_t operator()(const FileIdentity& id) const;
  };
  using Order = std::list<FileIdentity>;  // most recently used first

  const std::size_t capacity_;
  mutable std::mutex lock_;
  Order order_;  // guarded by lock_
  std::unordered_map<FileIdentity, std::pair<std::uint32_t, Order::iterator>, Hash> entries_;  // guarded by lock_
  std::uint64_t hits_ = 0;    // guarded by lock_
  std::uint64_t misses_ = 0;  // guarded by lock_
};

}  // namespace velmo
