/*
 * Loads the allowlist file whole, parses it into a fresh list, and swaps that list in for readers,
 * who take shared snapshots.
 */
#include "socketserver/DeviceAllowlistFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace velmo {

namespace {
constexpr std::streamoff kMaxFileBytes = 64 * 1024 * 1024;  // far beyond any fleet's list
}

bool CDeviceAllowlistFile::Load(std::string* error) {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    *error = path_ + ": " + std::strerror(errno);
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0 || size > kMaxFileBytes) {
    *error = path_ + ": " + (size < 0 ? std::string("cannot be read") : "larger than 64 MiB");
    return false;
  }
  in.seekg(0);
  std::string text(static_cast<std::size_t>(size), '\0');
  if (!in.read(text.data(), size)) {
    *error = path_ + ": cannot be read";
    return false;
  }
  auto list = std::make_shared<DeviceAllowlist>();
  std::string why;
  // Parsing runs outside the lock, so Current() callers never wait on the file; an empty file
  // gives a list with no entries, which allows no SN.
  if (!ParseDeviceAllowlist(text, list.get(), &why)) {
    *error = path_ + ": " + why;
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  list_ = std::move(list);
  // Bumped after the swap and under the same lock, so a reader that sees the new Generation() gets
  // this list or a later one from Current().
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

std::shared_ptr<const DeviceAllowlist> CDeviceAllowlistFile::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_;
}

}  // namespace velmo
