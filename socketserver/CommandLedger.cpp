/*
 * Maps the source and status enums to the words records and the API use, and draws command ids
 * from a per-thread generator seeded once.
 */
#include "socketserver/CommandLedger.h"

#include <cstdio>
#include <random>

namespace velmo {

const char* CommandSourceName(CommandSource source) {
  switch (source) {
    case CommandSource::Api: return "api";
    case CommandSource::Admin: return "admin";
    case CommandSource::Relay: return "relay";
    case CommandSource::Node: return "node";
    case CommandSource::Bulk: return "bulk";
  }
  // Reached only for a value outside the enum's five cases; such a value reads as api.
  return "api";
}

const char* CommandStatusName(CommandStatus status) {
  static const char* const names[kCommandStatuses] = {"taken",   "not_taken", "offline", "dropped",
                                                      "pending", "delivered", "expired"};
  // The array follows CommandStatus's declared order, so the enum's value is the index.
  return names[static_cast<int>(status)];
}

std::string NewCommandId() {
  // Seeded once per thread from the operating system: ids of nodes started
  // at the same moment still differ.
  thread_local std::mt19937_64 generator([] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }());
  // %016llx zero-pads, so each id is exactly 16 digits; with its NUL they fill the 17 bytes.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
  return text;
}

}  // namespace velmo
