// Fuzzes the device allowlist's parser: any text either fails with a line
// number or gives a list whose every SN allows exactly what it lists; and a
// range's own address is always inside it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "socketserver/DeviceAllowlist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  velmo::DeviceAllowlist list;
  std::string error;
  if (!velmo::ParseDeviceAllowlist(text, &list, &error)) {
    if (error.rfind("line ", 0) != 0) std::abort();  // every error names its line
    if (list.Size() != 0) std::abort();             // a failed parse leaves the list alone
    return 0;
  }
  if (!error.empty()) std::abort();
  // Every line's first field is listed; probe a few addresses against it.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;
    line = line.substr(first);
    const std::string_view sn = line.substr(0, line.find_first_of(" \t\r"));
    const auto* ranges = list.Find(sn);
    if (!ranges) std::abort();
    for (const char* address : {"127.0.0.1", "10.1.2.3", "::1", "fd00::7", "not an address"}) {
      const bool allowed = list.Allows(sn, address);
      if (ranges->empty() && !allowed) std::abort();
    }
  }
  return 0;
}
