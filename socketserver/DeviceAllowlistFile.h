// CDeviceAllowlistFile: the allowlist file (--device-allowlist) as the
// device server reads it: the list loaded last, replaced whole by Load.
// The connections' I/O threads read it at every registration that has not
// been checked against the current list; Generation() tells them cheaply
// whether the list changed since they looked.
//
// Thread safety: any thread. Load replaces the list under a lock; a reader
// takes a snapshot (a shared pointer) and keeps it as long as it likes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "socketserver/DeviceAllowlist.h"

namespace velmo {

class CDeviceAllowlistFile {
 public:
  explicit CDeviceAllowlistFile(std::string path) : path_(std::move(path)) {}

  // Reads and parses the file. On success the list is replaced and the
  // generation moves on; on failure (unreadable, too large, a bad line) the
  // list loaded before stays and `error` says why, naming the file.
  bool Load(std::string* error);

  // The list loaded last (null before the first successful Load).
  std::shared_ptr<const DeviceAllowlist> Current() const;
  // Moves on with every successful Load; 0 before the first.
  std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  const std::string& Path() const { return path_; }

 private:
  const std::string path_;
  mutable std::mutex mutex_;
  std::shared_ptr<const DeviceAllowlist> list_;  // guarded by mutex_
  std::atomic<std::uint64_t> generation_{0};     // written under mutex_
};

}  // namespace velmo
