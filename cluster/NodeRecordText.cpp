/*
 * Writes and reads the JSON text of a node's registry record, and formats UTC offsets for display.
 * Reading accepts the older bare-address form as it is. It leaves the address empty for oversized
 * or unparsable JSON, and keeps the offset only when it is an integer within ±93600 seconds.
 */
#include "cluster/NodeRecordText.h"

#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

namespace velmo {

namespace {

constexpr std::size_t kMaxRecordBytes = 4096;
constexpr long kMaxOffset = 26 * 3600;  // the widest zones are within UTC-12 and UTC+14

}  // namespace

std::string NodeRecordText(std::string_view address, long utcOffset) {
  // The replace handler turns invalid UTF-8 in the address into replacement characters instead of
  // throwing from dump.
  return nlohmann::json{{"address", address}, {"utc_offset", utcOffset}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

NodeRecordFields ParseNodeRecord(std::string_view text) {
  NodeRecordFields fields;
  if (text.empty() || text.front() != '{') {
    fields.address = text;  // the older form
    return fields;
  }
  // Oversized JSON comes back with an empty address, which reads as a malformed record.
  if (text.size() > kMaxRecordBytes) return fields;
  // Parsing without exceptions yields a discarded value on bad input, and the is_object check
  // below rejects it.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return fields;
  const auto address = j.find("address");
  if (address == j.end() || !address->is_string()) return fields;
  fields.address = address->get<std::string>();
  const auto offset = j.find("utc_offset");
  if (offset != j.end() && offset->is_number_integer()) {
    const auto seconds = offset->get<std::int64_t>();
    // An offset out of range drops only the offset: 19800 is kept, 100000 leaves utcOffset empty
    // with the address still set.
    if (seconds >= -kMaxOffset && seconds <= kMaxOffset) fields.utcOffset = static_cast<long>(seconds);
  }
  return fields;
}

long LocalUtcOffset() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_gmtoff;
}

std::string UtcOffsetText(long seconds) {
  // Leftover seconds are truncated away. Example: -19800 gives 330 minutes, so "UTC-5" and then
  // ":30"; 28800 gives "UTC+8"; zero gets the "+" sign.
  const long minutes = std::labs(seconds) / 60;
  std::string text = std::string("UTC") + (seconds < 0 ? "-" : "+") + std::to_string(minutes / 60);
  if (minutes % 60 != 0) {
    const long m = minutes % 60;
    text += (m < 10 ? ":0" : ":") + std::to_string(m);
  }
  return text;
}

}  // namespace velmo
