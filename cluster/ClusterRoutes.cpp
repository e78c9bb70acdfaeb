/*
 * Serves the routes other nodes call on this node, and gathers the management port's fleet-wide
 * views. A request from another node is parsed into a hex SN, a line feed and a capped wait,
 * wrapped as a ReachRequest scoped to this node, and handed to CDeviceReach, whose completion
 * answers as text. Each fleet view reads this node's registry first. It then fetches the same
 * route from every other node through the forwarder within kGatherBound, lists malformed or failed
 * answers under "unreachable_nodes", and merges the rest. Device lists merge by SN and then node
 * id, so every node must sort and cut its own rows that same way.
 */
#include "cluster/ClusterRoutes.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "cluster/ClusterForwarder.h"
#include "cluster/ClusterMembership.h"
#include "platform/TextCodec.h"
#include "socketserver/ClientRegistry.h"
#include "socketserver/DeviceReach.h"

namespace velmo {

namespace {

using json = nlohmann::json;
using http = boost::beast::http::verb;

// How long the fleet's list and statistics wait for the other nodes.
constexpr std::chrono::milliseconds kGatherBound{2000};
// The most rows one node hands over for a merged page.
constexpr std::size_t kMaxNodeRows = 100000;

// Every plain reply here has status 200; only the content type changes, to octet-stream for query
// answers.
AdminResponse Text(std::string body, const char* type = "text/plain") { return AdminResponse{200, type, std::move(body)}; }

// The device, the line feed and the wait of a request between nodes;
// false (with `refusal` set) when one is malformed.
struct DeviceCall {
  std::string sn;
  bool lineFeed = true;
  std::chrono::milliseconds wait{0};
};
// wait_ms defaults to `cap` and can only shorten it: with a cap of 2000, wait_ms=500 gives 500 and
// wait_ms=9000 gives 2000. The parsed count is first held to 2^30 so that it fits the signed
// millisecond count before the cast.
bool ParseDeviceCall(const AdminRequest& req, std::chrono::milliseconds cap, DeviceCall* call,
                     AdminResponse* refusal) {
  const auto sn = req.query.find("sn");
  const auto lf = req.query.find("lf");
  const auto wait = req.query.find("wait_ms");
  std::size_t ms = static_cast<std::size_t>(cap.count());
  // The SN must be present and must be hex that decodes to at least one byte. A wait_ms that is
  // present but rejected by ParseCount also refuses the call.
  if (sn == req.query.end() || !CClusterForwarder::Unhex(sn->second, &call->sn) || call->sn.empty() ||
      (wait != req.query.end() && !ParseCount(wait->second, &ms))) {
    *refusal = JsonError(400, "sn (hex), lf and wait_ms are malformed");
    return false;
  }
  // An absent lf keeps the line feed, and so does any value other than exactly "0".
  call->lineFeed = lf == req.query.end() || lf->second != "0";
  call->wait = std::min(cap, std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::size_t>(ms, 1u << 30))));
  return true;
}

// Answers 403 itself when the request did not come from another node, so callers only need to
// return on false.
bool FromNode(const AdminRequest& req, const AdminReply& reply) {
  if (req.fromCluster) return true;
  reply(JsonError(403, "this route is for the other nodes of the fleet"));
  return false;
}

// The request of another node for a device here: never carried further.
ReachRequest CarriedRequest(const DeviceCall& call, std::string text) {
  ReachRequest r;
  r.sn = call.sn;
  r.text = std::move(text);
  r.lineFeed = call.lineFeed;
  r.source = CommandSource::Node;
  r.scope = ReachScope::Here;
  r.bound = call.wait;
  return r;
}

void ClusterCommand(CAdminServer& server, CDeviceReach& reach, const AdminRequest& req, AdminReply reply) {
  if (!FromNode(req, reply)) return;
  DeviceCall call;
  AdminResponse refusal;
  // The command's wait is capped by reach.Stage(), and the query's by reach.QueryBound().
  if (!ParseDeviceCall(req, reach.Stage(), &call, &refusal)) return reply(refusal);
  // The body length is checked before anything reaches the device, so an oversized text is refused
  // and nothing is queued.
  if (req.body.size() > kMaxRelayText) return reply(JsonError(413, "the text is longer than 4095 bytes"));
  // The completion may run later, on the forwarder's or the device's thread. `reply` is copied
  // into it so the answer can still be sent after this call returns.
  reach.Command(server.Home(), CarriedRequest(call, req.body), [reply](CommandOutcome outcome) {
    switch (outcome) {
      case CommandOutcome::Taken: return reply(Text("taken"));
      case CommandOutcome::Queued: return reply(Text("queued"));  // left queued
      case CommandOutcome::NoRoom: return reply(Text("not queued"));  // no room there: nothing queued
      case CommandOutcome::Offline: return reply(Text("offline"));
      case CommandOutcome::Pending: return reply(Text("queued"));  // never: a carried request has no lifetime
      case CommandOutcome::Refused: return reply(JsonError(413, "the text is longer than 4095 bytes"));
    }
  });
}

void ClusterQuery(CAdminServer& server, CDeviceReach& reach, const AdminRequest& req, AdminReply reply) {
  if (!FromNode(req, reply)) return;
  DeviceCall call;
  AdminResponse refusal;
  if (!ParseDeviceCall(req, reach.QueryBound(), &call, &refusal)) return reply(refusal);
  reach.Query(server.Home(), CarriedRequest(call, req.body), [reply](const QueryOutcome& outcome) {
    constexpr const char* kBytes = "application/octet-stream";
    switch (outcome.status) {
      case QueryOutcome::Offline: return reply(Text("offline\n", kBytes));
      // As a relayed query here: refused, and so never answered.
      case QueryOutcome::Refused:
      case QueryOutcome::Unanswered: return reply(Text("unanswered\n", kBytes));
      case QueryOutcome::Answered: break;
    }
    const QueryAnswer& a = outcome.answer;
    // The record goes out as raw bytes after the status line, and only its first a.length bytes
    // are sent.
    reply(Text("answered\n" + std::string(reinterpret_cast<const char*>(a.record.data()), a.length), kBytes));
  });
}

// Returns this node's first `limit` matching rows from offset 0, each tagged with this node's id,
// plus the count of all its matching devices.
json NodeRows(const CClientRegistry& devices, const std::string& me, const std::string& prefix, std::size_t limit) {
  DevicePage page = ListDevicePage(devices, prefix, 0, limit);
  for (json& d : page.devices) d["node"] = me;
  return json{{"node", me}, {"total", page.total}, {"devices", std::move(page.devices)}};
}

// This node's part of a page of the fleet's list from `cursor`: at most
// `limit` rows, each with its "node", whether more follow ("more") and
// whether the next one shows the same SN as the last ("next_same"). The rows of
// the cursor's SN held here are left out, all of them or some, as this
// node's id stands to the cursor's node (the fleet's order: SN, then node).
json NodeRowsAfter(const CClientRegistry& devices, const std::string& me, const std::string& prefix,
                   const DeviceCursor& cursor, std::size_t limit) {
  // Stays empty when there is no cursor index or when this node sorts before the cursor's node.
  // The cursor's own node passes the cursor's index, and a node sorting after it passes 0.
  std::optional<std::size_t> skipEqual;
  if (cursor.index) {
    if (me == cursor.node) skipEqual = cursor.index;
    if (me > cursor.node) skipEqual = 0;
  }
  // One row more than sent: whether the next one shows the same SN.
  DeviceCursorPage page = ListDevicesAfter(devices, prefix, cursor.after, skipEqual, limit + 1);
  const bool more = page.devices.size() > limit;
  // Example: with limit 2 and rows A, B, B fetched, more is true, and next_same is true because
  // the third row's B matches the second's. Only A and B are sent.
  const bool nextSame = more && page.devices[limit]["sn"] == page.devices[limit - 1]["sn"];
  if (more) page.devices.erase(page.devices.end() - 1);
  for (json& d : page.devices) d["node"] = me;
  // total counts all of this node's devices that match the prefix, not only those after the
  // cursor.
  return json{{"node", me},
              {"total", devices.CountShownWithPrefix(prefix)},
              {"devices", std::move(page.devices)},
              {"more", more},
              {"next_same", nextSame}};
}

}  // namespace

// Offset paging over the merged list. Each node returns its own first offset+limit rows, because
// any row among the fleet's first offset+limit rows lies within its node's first that many.
// Example: offset 20 and limit 10 ask every node for 30 rows, sort them all together and keep
// positions 20 to 29. The request is capped at kMaxNodeRows.
void ListClusterDevices(CClusterMembership& membership, const std::string& prefix, std::size_t offset,
                        std::size_t limit, const AdminReply& reply) {
  const std::size_t wanted = std::min(kMaxNodeRows, offset + limit);
  json mine = NodeRows(membership.Devices(), membership.Registry().NodeId(), prefix, wanted);
  // The prefix is percent-encoded so that each of its bytes arrives in one query value.
  const std::string target = "/v1/cluster/devices?prefix=" + PercentEncode(prefix) + "&limit=" + std::to_string(wanted);
  membership.Forwarder()->FetchAll(target, kGatherBound, [mine = std::move(mine), offset, limit,
                                               reply](std::vector<std::pair<NodeRecord, NodeAnswer>> answers) {
    // Starts from this node's total; each well-formed answer adds its own.
    std::size_t total = mine["total"].get<std::size_t>();
    // Another node's rows as this node makes them: objects with a text "sn"
    // and "node"; anything else counts that node as unreachable.
    auto wellFormed = [](const json& theirs) {
      if (!theirs.is_object() || !theirs.contains("devices") || !theirs["devices"].is_array() ||
          !theirs.contains("total") || !theirs["total"].is_number_unsigned()) {
        return false;
      }
      for (const json& d : theirs["devices"]) {
        if (!d.is_object() || !d.contains("sn") || !d["sn"].is_string() || !d.contains("node") || !d["node"].is_string()) {
          return false;
        }
      }
      return true;
    };
    std::vector<json> rows;
    for (const json& d : mine["devices"]) rows.push_back(d);
    json unreachable = json::array();
    for (const auto& [node, answer] : answers) {
      // A failed, non-200 or unparsable answer becomes null or a discarded value, and wellFormed
      // rejects both.
      json theirs = answer.answered && answer.status == 200 ? json::parse(answer.body, nullptr, false) : json();
      if (!wellFormed(theirs)) {
        unreachable.push_back(node.id);
        continue;
      }
      total += theirs["total"].get<std::size_t>();
      for (json& d : theirs["devices"]) rows.push_back(std::move(d));
    }
    // By SN, then by node: the order does not depend on who answered first.
    auto key = [](const json& d) { return std::make_pair(d["sn"].get<std::string>(), d["node"].get<std::string>()); };
    // The key reads "sn" and "node" as strings. wellFormed guarantees this for the other nodes'
    // rows, and this node sets "node" on its own rows.
    std::stable_sort(rows.begin(), rows.end(), [&](const json& a, const json& b) { return key(a) < key(b); });
    json page = json::array();
    // An offset beyond the merged rows gives an empty page, but the full total is still reported.
    for (std::size_t i = offset; i < rows.size() && i < offset + limit; ++i) page.push_back(std::move(rows[i]));
    json out{{"total", total}, {"offset", offset}, {"devices", std::move(page)}};
    if (!unreachable.empty()) out["unreachable_nodes"] = std::move(unreachable);
    reply(Json(200, out));
  });
}

// Cursor paging: each node sends at most `limit` rows after the cursor, so the first `limit` rows
// of the merge are the fleet's next page.
void ListClusterDevicesAfter(CClusterMembership& membership, const DeviceCursor& cursor, const std::string& prefix,
                             std::size_t limit, const AdminReply& reply) {
  limit = std::min(limit, kMaxNodeRows);
  json mine = NodeRowsAfter(membership.Devices(), membership.Registry().NodeId(), prefix, cursor, limit);
  std::string target = "/v1/cluster/devices?prefix=" + PercentEncode(prefix) + "&limit=" + std::to_string(limit) +
                       "&after=" + PercentEncode(cursor.after);
  // The cursor's node and index are passed on only when present, so every node applies the same
  // skip that NodeRowsAfter applies here.
  if (cursor.index) {
    target += "&after_node=" + PercentEncode(cursor.node) + "&after_index=" + std::to_string(*cursor.index);
  }
  membership.Forwarder()->FetchAll(target, kGatherBound, [mine = std::move(mine), cursor, limit,
                                                          reply](std::vector<std::pair<NodeRecord, NodeAnswer>> answers) {
    // Another node's part as this node makes it: at most `limit` objects
    // with a text "sn" and "node", and "more"; anything else counts that
    // node as unreachable.
    auto wellFormed = [limit](const json& theirs) {
      if (!theirs.is_object() || !theirs.contains("devices") || !theirs["devices"].is_array() ||
          theirs["devices"].size() > limit || !theirs.contains("total") || !theirs["total"].is_number_unsigned() ||
          !theirs.contains("more") || !theirs["more"].is_boolean() || !theirs.contains("next_same") ||
          !theirs["next_same"].is_boolean()) {
        return false;
      }
      for (const json& d : theirs["devices"]) {
        if (!d.is_object() || !d.contains("sn") || !d["sn"].is_string() || !d.contains("node") || !d["node"].is_string()) {
          return false;
        }
      }
      return true;
    };
    std::size_t total = 0;
    bool following = false;
    std::vector<json> rows;
    // The last row of each part whose next row shows the same SN: when it is
    // the page's last SN, the next cursor must say where within it to go on.
    std::vector<std::string> cutAt;
    json unreachable = json::array();
    // Folds one well-formed part into the merge. It adds the part's total, and notes the part's
    // last SN when the part's next unsent row shares that SN. It also marks that more rows follow
    // if the part said so.
    auto take = [&](json part) {
      total += part["total"].get<std::size_t>();
      if (part["next_same"].get<bool>() && !part["devices"].empty()) cutAt.push_back(part["devices"].back()["sn"]);
      following = following || part["more"].get<bool>();
      for (json& d : part["devices"]) rows.push_back(std::move(d));
    };
    // This node's part goes in first, but stable_sort orders all parts by SN and node regardless
    // of arrival order.
    take(mine);
    for (const auto& [node, answer] : answers) {
      json theirs = answer.answered && answer.status == 200 ? json::parse(answer.body, nullptr, false) : json();
      if (!wellFormed(theirs)) {
        unreachable.push_back(node.id);
        continue;
      }
      take(std::move(theirs));
    }
    auto key = [](const json& d) { return std::make_pair(d["sn"].get<std::string>(), d["node"].get<std::string>()); };
    std::stable_sort(rows.begin(), rows.end(), [&](const json& a, const json& b) { return key(a) < key(b); });
    json page = json::array();
    for (std::size_t i = 0; i < rows.size() && i < limit; ++i) page.push_back(std::move(rows[i]));
    // More rows follow when some node had more than it sent, or when the merge itself held more
    // than `limit` rows.
    following = following || rows.size() > limit;
    bool tie = false;
    if (!page.empty()) {
      const json& lastSn = page.back()["sn"];
      // The page ends inside an SN when the first merged row left out shares the last SN, or when
      // some node cut its own rows inside that SN. Example: with limit 2 and rows (A,n1), (B,n1),
      // (B,n2), the page ends at B and the next row is also B, so tie is true.
      tie = (rows.size() > limit && rows[limit]["sn"] == lastSn) ||
            std::find(cutAt.begin(), cutAt.end(), lastSn.get<std::string>()) != cutAt.end();
    }
    json out{{"total", total}, {"devices", std::move(page)}};
    SetNextCursor(out, out["devices"], cursor, following, tie, true);
    if (!unreachable.empty()) out["unreachable_nodes"] = std::move(unreachable);
    reply(Json(200, out));
  });
}

// Each node's statistics stay as a row of "nodes" carrying its id, and the top-level clients,
// devices and per-name totals are their sums. An answer without an object "totals" and integer
// "clients" and "devices" counts its node as unreachable.
void ClusterStats(CClusterMembership& membership, json mine, const AdminReply& reply) {
  mine["node"] = membership.Registry().NodeId();
  membership.Forwarder()->FetchAll("/v1/stats", kGatherBound, [mine = std::move(mine),
                                                    reply](std::vector<std::pair<NodeRecord, NodeAnswer>> answers) {
    json nodes = json::array({mine});
    json unreachable = json::array();
    for (const auto& [node, answer] : answers) {
      json theirs = answer.answered && answer.status == 200 ? json::parse(answer.body, nullptr, false) : json();
      if (!theirs.is_object() || !theirs.contains("totals") || !theirs["totals"].is_object() ||
          !theirs.contains("clients") || !theirs["clients"].is_number_integer() || !theirs.contains("devices") ||
          !theirs["devices"].is_number_integer()) {
        unreachable.push_back(node.id);
        continue;
      }
      // The id comes from the registry's record and replaces any "node" value the other node sent.
      theirs["node"] = node.id;
      nodes.push_back(std::move(theirs));
    }
    json out{{"clients", 0}, {"devices", 0}, {"totals", json::object()}};
    for (const json& n : nodes) {
      out["clients"] = out["clients"].get<std::int64_t>() + n["clients"].get<std::int64_t>();
      out["devices"] = out["devices"].get<std::int64_t>() + n["devices"].get<std::int64_t>();
      for (const auto& [name, value] : n["totals"].items()) {
        // Non-integer totals are skipped: with {"a":3} here and {"a":4,"b":"x"} from another node,
        // the summed totals are {"a":7}.
        if (!value.is_number_integer()) continue;
        // Indexing a name not yet summed creates a null entry, which counts as 0 before the add.
        const json& sum = out["totals"][name];
        out["totals"][name] = (sum.is_number_integer() ? sum.get<std::int64_t>() : 0) + value.get<std::int64_t>();
      }
    }
    out["nodes"] = std::move(nodes);
    if (!unreachable.empty()) out["unreachable_nodes"] = std::move(unreachable);
    reply(Json(200, out));
  });
}

// The SN is the route's first path parameter passed through Utf8ToGbkText. The forwarder carries
// the method, path and body to the node holding that SN, waiting at most `bound`.
void ForwardDeviceRequest(CClusterMembership& membership, const AdminRequest& req, std::chrono::milliseconds bound,
                          AdminResponse offline, AdminResponse unanswered, AdminReply reply) {
  const std::string sn = Utf8ToGbkText(req.params.at(0));
  membership.Forwarder()->ForwardToHolder(sn, req.method, req.path, req.body, bound,
                               [offline, unanswered, reply](std::optional<NodeAnswer> a) {
                                 // An answered request is relayed exactly as received, with its
                                 // status and content type, even when the status is not 200.
                                 if (a && a->answered) return reply(AdminResponse{a->status, a->contentType, a->body});
                                 // Without an answer, `unanswered` is sent when the holder may
                                 // still hold the device. `offline` is sent otherwise, including
                                 // when no holder was found.
                                 reply(a && a->MayHold() ? unanswered : offline);
                               });
}

// With a null membership the route still answers, with enabled false and nothing else.
void AddClusterRoutes(CAdminServer& server, CClusterMembership* membership) {
  server.AddRoute(http::get, "/v1/cluster", [membership](const AdminRequest&, AdminReply reply) {
    if (!membership) return reply(Json(200, json{{"enabled", false}}));
    const CClusterRegistry& registry = membership->Registry();
    json nodes = json::array();
    for (const NodeRecord& n : registry.Nodes()) nodes.push_back(json{{"node", n.id}, {"address", n.address}});
    reply(Json(200, json{{"enabled", true},
                         {"node", registry.NodeId()},
                         {"registry", registry.Up() ? "up" : "down"},
                         {"nodes", std::move(nodes)},
                         {"superseded", registry.SupersededCount()}}));
  });
}

void AddNodeRoutes(CAdminServer& server, CClusterMembership& membership, const CClientRegistry& devices,
                   CDeviceReach& reach) {
  // The routes keep raw pointers, so `server`, `reach` and `devices` must outlive every route
  // registered here.
  CAdminServer* s = &server;
  CDeviceReach* r = &reach;
  server.AddRoute(http::post, "/v1/cluster/command", [s, r](const AdminRequest& req, AdminReply reply) {
    ClusterCommand(*s, *r, req, std::move(reply));
  });
  server.AddRoute(http::post, "/v1/cluster/query", [s, r](const AdminRequest& req, AdminReply reply) {
    ClusterQuery(*s, *r, req, std::move(reply));
  });
  // The other nodes' health check: this node is up and answers.
  server.AddRoute(http::get, "/v1/health", [](const AdminRequest&, AdminReply reply) {
    reply(Json(200, json{{"status", "up"}}));
  });
  const CClientRegistry* d = &devices;
  // The node id is copied once at registration, so the devices route keeps answering with this id.
  const std::string me = membership.Registry().NodeId();
  server.AddRoute(http::get, "/v1/cluster/devices", [d, me](const AdminRequest& req, AdminReply reply) {
    if (!FromNode(req, reply)) return;
    // The limit defaults to 100 and is held to kMaxNodeRows. The cursor form also raises 0 to 1,
    // because NodeRowsAfter compares the row after the limit with the last row sent.
    std::size_t limit = 100;
    const auto l = req.query.find("limit");
    if (l != req.query.end() && !ParseCount(l->second, &limit)) return reply(JsonError(400, "limit must be a whole number"));
    const auto p = req.query.find("prefix");
    const std::string prefix = p == req.query.end() ? "" : p->second;
    // The presence of "after" alone selects cursor paging. A malformed cursor is refused with the
    // answer ParseDeviceCursor prepared.
    if (req.query.count("after") != 0) {
      DeviceCursor cursor;
      AdminResponse refusal;
      if (!ParseDeviceCursor(req.query, &cursor, &refusal)) return reply(refusal);
      return reply(Json(200, NodeRowsAfter(*d, me, prefix, cursor, std::clamp<std::size_t>(limit, 1, kMaxNodeRows))));
    }
    reply(Json(200, NodeRows(*d, me, prefix, std::min(limit, kMaxNodeRows))));
  });
}

}  // namespace velmo
