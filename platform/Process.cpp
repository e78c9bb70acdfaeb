/*
 * Linux process helpers. ExecutableDir reads the /proc/self/exe link and keeps its directory.
 * DefaultFileDirFor swaps a system binary directory for /var/lib/velmo/. DisplayAvailable checks
 * the two display variables.
 */
#include "platform/Process.h"

#include <cstdlib>
#include <limits.h>
#include <unistd.h>

namespace velmo::platform {

std::string ExecutableDir() {
  char path[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length n.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "./";
  std::string full(path, static_cast<std::size_t>(n));
  auto slash = full.rfind('/');
  if (slash == std::string::npos) return "./";
  return full.substr(0, slash + 1);
}

std::string DefaultFileDirFor(const std::string& exeDir) {
  // Compared as given and with "//" runs collapsed ("/usr//bin/" is /usr/bin).
  std::string dir;
  for (char c : exeDir) {
    if (c == '/' && !dir.empty() && dir.back() == '/') continue;
    dir.push_back(c);
  }
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  for (const char* system : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
    if (dir == system) return "/var/lib/velmo/";
  }
  // The collapsed copy is only used for the comparison; the given exeDir is returned, so "/opt//v"
  // gives "/opt//v/".
  return exeDir.empty() || exeDir.back() == '/' ? exeDir : exeDir + "/";
}

std::string DefaultFileDir() { return DefaultFileDirFor(ExecutableDir()); }

bool DisplayAvailable() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

}  // namespace velmo::platform
