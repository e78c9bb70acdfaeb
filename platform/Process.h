// Process helpers. Thread safety: all functions may be called from any thread.
#pragma once

#include <string>

namespace velmo::platform {

// The directory of the running executable with its trailing "/", or "./" when
// it cannot be told.
std::string ExecutableDir();

// The file directory Velmo uses when none is given, with its trailing "/":
// the executable's directory `exeDir` (with its "/"), except for a system
// directory (/usr/bin, /usr/sbin, /bin, /sbin), which is never written to:
// then /var/lib/velmo/, the service's directory.
std::string DefaultFileDirFor(const std::string& exeDir);
// DefaultFileDirFor(ExecutableDir()).
std::string DefaultFileDir();

// True when a graphical display is reachable through the environment
// (DISPLAY or WAYLAND_DISPLAY set and not empty).
bool DisplayAvailable();

}  // namespace velmo::platform
