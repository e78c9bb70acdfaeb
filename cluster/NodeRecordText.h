// The text of a node's record in the fleet's registry (velmo:node:<id>):
//
//   {"address":"HOST:PORT","utc_offset":SECONDS}
//
// the node's advertised cluster address and its UTC offset (seconds east of
// UTC, from its local time zone when it wrote the record). A record of an
// older form, the address alone, still reads as that address.
//
// Thread safety: the functions keep no shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmo {

struct NodeRecordFields {
  std::string address;              // "" when the record is malformed
  std::optional<long> utcOffset;    // none in the older form, or out of range
};

// The record of a node at `address` whose clock is `utcOffset` seconds east of UTC.
std::string NodeRecordText(std::string_view address, long utcOffset);
// What a record read from the registry says; any bytes may come.
NodeRecordFields ParseNodeRecord(std::string_view text);
// This process's UTC offset now, in seconds east of UTC.
long LocalUtcOffset();
// "UTC+8", "UTC-5", "UTC+5:30", "UTC+0".
std::string UtcOffsetText(long seconds);

}  // namespace velmo
