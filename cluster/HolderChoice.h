// Which node to carry a request to when the registry cannot say: every node
// is asked for the SN on its cluster port (GET /v1/devices/{sn}, answered
// 200 with the device's row for the node's own connections only, or 404),
// and the request goes to one holder, the one whose connection registered
// last. Nothing here does any I/O.
//
// Thread safety: plain functions without state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/ClusterRegistry.h"

namespace velmo {

// The target of the question for `sn` (GBK): /v1/devices/ and the SN as
// the JSON rows show it (UTF-8), percent-encoded.
std::string ProbeTarget(const std::string& sn);

// The moment a 200 answer's row says the device registered, in seconds
// since the epoch (0 when its registered_at is null); none when the body is
// not a device row for `sn` (GBK).
std::optional<std::int64_t> ProbedRegistration(const std::string& body, const std::string& sn);

// "YYYY-MM-DDTHH:MM:SS+HH:MM" (or -HH:MM) as seconds since the epoch; none
// for anything else.
std::optional<std::int64_t> ParseIsoTime(std::string_view text);

struct ProbedHolder {
  NodeRecord node;
  std::int64_t registeredAt = 0;  // seconds since the epoch
};

// The holder to send to: the latest registration, and of registrations in
// the same second the smallest node id (every node picks the same one).
// None when `holders` is empty.
std::optional<NodeRecord> ChooseHolder(const std::vector<ProbedHolder>& holders);

}  // namespace velmo
