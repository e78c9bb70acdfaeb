// The management port's command routes beyond one device's command:
//
//   GET  /v1/commands/{id}   what became of a command (from the store):
//                            {"id","sn","source","text","status","at",
//                             "decided_at"?,"delivered_at"?,"expires_at"?};
//                            404 for an id never recorded; 503 without a store
//                            or when its reader is busy
//   POST /v1/commands        one text for many devices: {"text", "sns":[…]} or
//                            {"text", "prefix"} (the devices of this node whose
//                            SN starts with it), optional "ttl" (seconds):
//                            {"results":[{"sn","status","id"}…]} in the order
//                            asked, each decided as one device's command is;
//                            at most kMaxBulkDevices SNs (413 beyond)
//
// Thread safety: the handlers run on the management port's thread; the
// store's answers come back there through its gate.
#pragma once

#include <cstddef>

namespace velmo {

class CAdminServer;
struct AdminContext;

inline constexpr std::size_t kMaxBulkDevices = 10'000;

void AddCommandRoutes(CAdminServer& server, const AdminContext& ctx);

}  // namespace velmo
