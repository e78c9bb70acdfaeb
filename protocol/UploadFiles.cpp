#include "protocol/UploadFiles.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo {

namespace {
constexpr std::size_t kMaxComponent = 255;  // NAME_MAX of the file systems Velmo writes to
constexpr std::size_t kLongNameKept = 200;
}  // namespace

bool IsPartName(std::string_view name) {
  return name.size() >= kPartSuffix.size() + 1 && name.front() == '.' &&
         name.compare(name.size() - kPartSuffix.size(), kPartSuffix.size(), kPartSuffix) == 0;
}

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string UploadDirectory(std::string_view fileDir) {
  const std::size_t slash = fileDir.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(fileDir.substr(0, slash));
}

std::optional<std::string> CUploadsInProgress::Reserve(const std::string& finalPath) {
  const std::string_view base = BaseName(finalPath);
  const std::string dir = finalPath.substr(0, finalPath.size() - base.size());
  std::lock_guard<std::mutex> lock(lock_);
  if (byFinal_.count(finalPath) != 0) return std::nullopt;
  std::string part;
  if (1 + base.size() + kPartSuffix.size() <= kMaxComponent) {
    part = dir + "." + std::string(base) + std::string(kPartSuffix);
  } else {
    part = dir + "." + std::string(base.substr(0, kLongNameKept)) + "." + std::to_string(++next_) +
           std::string(kPartSuffix);
  }
  // A long name's file could be named like another's: never two uploads in one file.
  if (parts_.count(part) != 0) return std::nullopt;
  byFinal_.emplace(finalPath, part);
  parts_.insert(part);
  partNames_.insert(std::string(BaseName(part)));
  return part;
}

void CUploadsInProgress::Release(const std::string& finalPath) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = byFinal_.find(finalPath);
  if (it == byFinal_.end()) return;
  partNames_.erase(partNames_.find(std::string(BaseName(it->second))));
  parts_.erase(it->second);
  byFinal_.erase(it);
}

std::size_t CUploadsInProgress::Count() const {
  std::lock_guard<std::mutex> lock(lock_);
  return byFinal_.size();
}

std::size_t CUploadsInProgress::RemoveLeftovers(const std::string& directory,
                                                const std::function<void(const std::string&)>& removed) {
  // Under the lock: an upload that starts meanwhile holds its name first, and
  // the sweep leaves its file alone.
  std::lock_guard<std::mutex> lock(lock_);
  DIR* d = opendir(directory.c_str());
  if (!d) return 0;
  const std::string prefix = directory.empty() || directory.back() == '/' ? directory : directory + "/";
  std::size_t count = 0;
  while (const dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (!IsPartName(name)) continue;
    // Compared by name: the directory may be spelled otherwise here than in
    // the upload's path, and sparing a leftover until the next sweep is cheap.
    if (partNames_.count(std::string(name)) != 0) continue;
    const std::string path = prefix + std::string(name);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // only files Velmo could have left
    if (unlink(path.c_str()) != 0) continue;
    ++count;
    if (removed) removed(path);
  }
  closedir(d);
  return count;
}

}  // namespace velmo
