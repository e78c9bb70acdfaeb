// Where an upload lives until it is whole: a file of its own in the file
// directory, under a name no device can ask for (".NAME.velmo-part"), which
// takes the upload's name only once its last byte is on disk. Here: those
// names, the set of uploads in progress (one upload per name at a time,
// whichever connection asks), and the sweep that removes what a crash left.
//
// Thread safety: CUploadsInProgress is safe on any thread (one lock); the
// free functions keep no state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velmo {

// The suffix of every unfinished upload's file.
inline constexpr std::string_view kPartSuffix = ".velmo-part";

// True when `name` (a final path component) has the form of an unfinished
// upload's file: a dot, something, ".velmo-part". Such names are never
// uploaded to, downloaded or swept while their upload runs.
bool IsPartName(std::string_view name);

// The final component of `path` (all of it when it holds no "/").
std::string_view BaseName(std::string_view path);

// The directory uploads of `fileDir` land in: the file directory is put in
// front of the name without a separator, so it is `fileDir` up to its last
// "/" ("." when it holds none).
std::string UploadDirectory(std::string_view fileDir);

// The uploads in progress, by final path, each with the path of its
// unfinished file. A name is held from the upload's request until it is
// complete or discarded.
class CUploadsInProgress {
 public:
  // Holds `finalPath` for an upload and returns the path of its unfinished
  // file, in the same directory: "." + name + ".velmo-part", or, when that
  // would pass 255 bytes, the first 200 bytes of the name with a number of
  // its own. Returns nothing (nothing held) when `finalPath`, or the
  // unfinished file's path, is held already.
  std::optional<std::string> Reserve(const std::string& finalPath);
  // Lets `finalPath` go (nothing when it is not held).
  void Release(const std::string& finalPath);
  std::size_t Count() const;

  // Removes from `directory` every file that has the form of an unfinished
  // upload and belongs to no upload in progress; `removed(path)` is called
  // for each (under the lock: it must not call back here). Returns how many
  // went. A directory that cannot be read removes nothing.
  std::size_t RemoveLeftovers(const std::string& directory, const std::function<void(const std::string&)>& removed);

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::string> byFinal_;  // guarded by lock_: final path -> unfinished file
  std::set<std::string> parts_;                 // guarded by lock_: the unfinished files held
  std::multiset<std::string> partNames_;        // guarded by lock_: their final components
  std::uint64_t next_ = 0;                      // guarded by lock_: numbers for long names
};

}  // namespace velmo
