/*
 * Supports choosing among nodes that were probed for one device. It builds the path that asks a
 * node for one SN's row and reads that row's registration time as Unix seconds. It then picks the
 * node with the latest registration. ProbedRegistration first checks that the row belongs to the
 * asked SN, then hands its "registered_at" to ParseIsoTime. ChooseHolder compares the resulting
 * times across the probes.
 */
#include "cluster/HolderChoice.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>

#include "platform/TextCodec.h"

namespace velmo {

// The SN is converted by GbkToUtf8 and then percent-encoded, the same conversion
// ProbedRegistration applies before comparing the row's "sn".
std::string ProbeTarget(const std::string& sn) { return "/v1/devices/" + PercentEncode(GbkToUtf8(sn)); }

// Accepts only the fixed 25-character form with a numeric offset; a "Z" suffix or fractional
// seconds give nullopt.
std::optional<std::int64_t> ParseIsoTime(std::string_view text) {
  // 2026-12-12T12:34:28+08:00
  if (text.size() != 25) return std::nullopt;
  auto number = [&](std::size_t at, std::size_t digits, int* out) {
    int v = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
      v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
  };
  int year, month, day, hour, minute, second, zoneHours, zoneMinutes;
  if (!number(0, 4, &year) || text[4] != '-' || !number(5, 2, &month) || text[7] != '-' || !number(8, 2, &day) ||
      text[10] != 'T' || !number(11, 2, &hour) || text[13] != ':' || !number(14, 2, &minute) || text[16] != ':' ||
      !number(17, 2, &second) || (text[19] != '+' && text[19] != '-') || !number(20, 2, &zoneHours) ||
      text[22] != ':' || !number(23, 2, &zoneMinutes)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // Second 60 is allowed for a leap second, and the calendar check rejects dates such as February
  // 30.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60 || zoneHours > 23 || zoneMinutes > 59) return std::nullopt;
  const std::int64_t zone = (zoneHours * 60 + zoneMinutes) * 60 * (text[19] == '-' ? -1 : 1);
  const std::int64_t dayCount = sys_days(date).time_since_epoch().count();
  // Subtracting the offset from the local time gives UTC. 1970-01-02T00:00:00+01:00 has a day
  // count of 1, so the result is 86400 - 3600 = 82800.
  return dayCount * 86400 + hour * 3600 + minute * 60 + second - zone;
}

std::optional<std::int64_t> ProbedRegistration(const std::string& body, const std::string& sn) {
  const nlohmann::json row = nlohmann::json::parse(body, nullptr, false);
  if (!row.is_object() || !row.contains("sn") || !row["sn"].is_string() || row["sn"].get<std::string>() != GbkToUtf8(sn)) {
    return std::nullopt;
  }
  // A missing or null time counts as 0, so it loses to any parsed time after the epoch.
  if (!row.contains("registered_at") || row["registered_at"].is_null()) return 0;
  if (!row["registered_at"].is_string()) return std::nullopt;
  return ParseIsoTime(row["registered_at"].get<std::string>());
}

std::optional<NodeRecord> ChooseHolder(const std::vector<ProbedHolder>& holders) {
  const ProbedHolder* best = nullptr;
  for (const ProbedHolder& h : holders) {
    // The latest registration wins, and equal times go to the smaller node id, so the choice does
    // not depend on the order of the probes.
    if (!best || h.registeredAt > best->registeredAt ||
        (h.registeredAt == best->registeredAt && h.node.id < best->node.id)) {
      best = &h;
    }
  }
  // With no probes there is no holder.
  if (!best) return std::nullopt;
  return best->node;
}

}  // namespace velmo
