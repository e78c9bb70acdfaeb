/*
 * Registers the management port's HTTP routes on a CAdminServer, each handler holding its own copy
 * of the AdminContext. Device routes turn the UTF-8 SN in the path back into the GBK bytes the
 * registry keys on, through DeviceSn. When this node belongs to a fleet and the request did not
 * come from another node, a device missing here or superseded elsewhere is forwarded to the fleet.
 * Commands and information queries go to the device reach, which answers through a callback.
 * Buttons and closes are posted to the window thread, and their reply is sent from there once the
 * work is done.
 */
#include "admin/AdminRoutes.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/CommandRoutes.h"
#include "admin/ConsoleRoutes.h"
#include "admin/EventStreams.h"
#include "admin/FleetView.h"
#include "admin/InventoryRoutes.h"
#include "admin/Metrics.h"
#include "admin/StatsHistory.h"
#include "httpserver/HttpCounters.h"
#include "inventory/InventoryStore.h"
#include "platform/EventLog.h"
#include "platform/MessageLoop.h"
#include "platform/Socket.h"
#include "platform/TextCodec.h"
#include "protocol/DeviceInfoRecord.h"
#include "socketserver/DeviceReach.h"
#include "socketserver/ServerClientSocket.h"
#include "socketserver/SocketServer.h"

namespace velmo {

namespace {

using json = nlohmann::json;
using http = boost::beast::http::verb;
using Conn = std::shared_ptr<CServerClientSocket>;

// The bound of a request carried to another node that waits for no device.
constexpr std::chrono::milliseconds kForwardBound{2000};
constexpr const char* kUnicodeReplacement = "\xEF\xBF\xBD";

// A request for a device not held here that the node holding it should
// answer: Velmo is one node of a fleet, and the request was not carried here
// by another node already.
bool Elsewhere(const AdminContext& ctx, const AdminRequest& req) { return ctx.fleet && !req.fromCluster; }

// The connection `c` here holds its SN, but a later registration on another
// node owns it: the fleet's requests for it go there.
bool Superseded(const AdminContext& ctx, const CServerClientSocket& c) {
  // Without a device reach, a connection is never treated as superseded.
  return ctx.reach && ctx.reach->Superseded(c.GetSn());
}

// A 204 carries neither a content type nor a body.
AdminResponse NoContent() { return AdminResponse{204, "", ""}; }

// A stamp of 0 means the event has not happened, so it becomes JSON null rather than a 1970 date.
json Nullable(std::int64_t ms) { return ms == 0 ? json(nullptr) : json(IsoTime(ms)); }

json DeviceJson(const CServerClientSocket& c) {
  CDeviceMailbox* mailbox = c.PeekMailbox();
  return json{{"sn", GbkToUtf8(c.GetSn())},
              {"ip", c.AddressText()},
              {"port", platform::NetToHost16(c.PeerAddress().portNet)},
              {"socket", c.GetSocket()},
              {"connected_at", Nullable(c.ConnectedAtMs())},
              {"registered_at", Nullable(c.RegisteredAtMs())},
              {"last_heartbeat_at", Nullable(c.LastHeartbeatAtMs())},
              {"queued_bytes", mailbox ? mailbox->Request().Size() : 0},
              {"online", true},
              {"last_seen", Nullable(c.LastFrameAtMs())},
              {"last_address", c.AddressText() + ":" + std::to_string(platform::NetToHost16(c.PeerAddress().portNet))}};
}

// The SN (GBK bytes) of the devices that show as `sn` in the JSON, as the
// routes of one device reach them; "" when no device can show so.
std::string DeviceSn(const CClientRegistry& registry, const std::string& sn) {
  // An empty SN resolves to "", which FindByJsonSn turns into no connection.
  if (sn.empty()) return "";
  // The SN contains the replacement character, which this file takes to stand for bytes that are
  // not GBK.
  if (sn.find(kUnicodeReplacement) != std::string::npos) {
    // U+FFFD stands for bytes that are not GBK: only a walk over this
    // node's devices finds which bytes show so (the oldest first).
    for (const Conn& c : registry.Snapshot()) {
      std::string gbk = c->GetSn();
      // Connections without an SN are skipped, and the first match in snapshot order wins.
      if (!gbk.empty() && GbkToUtf8(gbk) == sn) return gbk;
    }
    return "";
  }
  // Otherwise only an SN of these very GBK bytes shows as `sn`: one look-up,
  // no walk over the fleet.
  std::string gbk = Utf8ToGbkText(sn);
  // The round trip must reproduce the text exactly. A name with characters GBK cannot hold
  // converts to different bytes, and then "" is returned.
  return GbkToUtf8(gbk) == sn ? gbk : "";
}

// The connection of this node that shows as `sn`.
Conn FindByJsonSn(const CClientRegistry& registry, const std::string& sn) {
  const std::string gbk = DeviceSn(registry, sn);
  // An unresolvable SN skips the registry lookup and yields nullptr.
  return gbk.empty() ? nullptr : registry.FindBySn(gbk);
}

// Serves GET /v1/devices three ways: from the inventory when one is asked for and present, by
// cursor when "after" is given, and otherwise by offset, either on this node or across the fleet.
void ListDevices(const AdminContext& ctx, CAdminServer& server, const AdminRequest& req, const AdminReply& reply) {
  if (WantsInventoryList(req)) {
    if (ctx.inventory) return ListInventoryDevices(ctx, server, req, reply);
    // Without the inventory only the devices connected now are known.
    const auto state = req.query.find("state");
    // Without the inventory, only a request equal to the live list is served: no state other than
    // "online", and no q, sort, order or format.
    const bool plain = (state == req.query.end() || state->second == "online") && !req.query.count("q") &&
                       !req.query.count("sort") && !req.query.count("order") && !req.query.count("format");
    if (!plain) return reply(JsonError(503, "the device inventory is off"));
  }
  // Defaults: the first 100 rows.
  std::size_t offset = 0, limit = 100;
  const auto o = req.query.find("offset");
  const auto l = req.query.find("limit");
  // Anything ParseCount rejects, such as "-1" or "10x", gives 400.
  if ((o != req.query.end() && !ParseCount(o->second, &offset)) ||
      (l != req.query.end() && !ParseCount(l->second, &limit))) {
    return reply(JsonError(400, "offset and limit must be whole numbers"));
  }
  // Out-of-range limits are pulled in, so limit=0 serves 1 row and limit=5000 serves 1000.
  limit = std::clamp<std::size_t>(limit, 1, 1000);
  const auto p = req.query.find("prefix");
  const std::string prefix = p == req.query.end() ? "" : p->second;
  const auto scope = req.query.find("scope");
  // Any scope other than "cluster", or a node outside a fleet, lists this node only.
  const bool fleet = scope != req.query.end() && scope->second == "cluster" && ctx.fleet;
  // Cursor paging takes precedence: offset is ignored once "after" is present.
  if (req.query.count("after") != 0) {
    DeviceCursor cursor;
    AdminResponse refusal;
    if (!ParseDeviceCursor(req.query, &cursor, &refusal)) return reply(refusal);
    if (fleet) return ctx.fleet->ListDevicesAfter(cursor, prefix, limit, reply);
    // One more row than shown: whether the next one shows the same SN.
    const CClientRegistry& registry = ctx.server->Registry();
    // For example, with limit 2 and rows A, B, B ahead, three rows come back: following is true,
    // and tie is true because both B rows share an SN.
    DeviceCursorPage page = ListDevicesAfter(registry, prefix, cursor.after, cursor.index, limit + 1);
    const bool following = page.devices.size() > limit;
    const bool tie = following && page.devices[limit]["sn"] == page.devices[limit - 1]["sn"];
    // The extra row only answered those two questions, so it is dropped before the page is sent.
    if (following) page.devices.erase(page.devices.end() - 1);
    // The total counts every matching device on this node, not just this page.
    json out{{"total", registry.CountShownWithPrefix(prefix)}, {"devices", std::move(page.devices)}};
    SetNextCursor(out, out["devices"], cursor, following, tie, false);
    return reply(Json(200, out));
  }
  // The offset mode, either for the fleet or for this node's registry.
  if (fleet) return ctx.fleet->ListDevices(prefix, offset, limit, reply);
  DevicePage page = ListDevicePage(ctx.server->Registry(), prefix, offset, limit);
  reply(Json(200, json{{"total", page.total}, {"offset", offset}, {"devices", std::move(page.devices)}}));
}

// Runs `action` on the window thread and answers 204 when it is done.
void OnWindowThread(const AdminContext& ctx, std::function<void()> action, AdminReply reply) {
  // A task with no action still replies 204 once the window thread reaches it.
  auto r = ctx.window->PostTask([action = std::move(action), reply] {
    if (action) action();
    reply(NoContent());
  });
  // If the post fails the action never runs, and the caller is told to retry.
  if (r != platform::PostResult::Ok) reply(JsonError(503, "the window thread is busy; try again"));
}

ReachRequest DeviceRequest(const AdminContext& ctx, const AdminRequest& req, std::string text) {
  ReachRequest r;
  // The SN may resolve to "", and the reach then handles a device it cannot name. The scope is the
  // fleet only when Elsewhere holds.
  r.sn = DeviceSn(ctx.server->Registry(), req.params[0]);
  r.text = std::move(text);
  r.source = CommandSource::Admin;
  r.scope = Elsewhere(ctx, req) ? ReachScope::Fleet : ReachScope::Here;
  return r;
}

// The answer to a command of the management port, with its id (and, for a
// pending one, when it expires).
AdminResponse CommandReply(CommandOutcome outcome, const std::string& id, std::int64_t expiresAtMs) {
  // Maps each reach outcome to a status: 200 taken, 202 queued or pending, 503 no room, 404
  // offline. Refused, and any value not listed, ends in 413.
  switch (outcome) {
    case CommandOutcome::Taken: return Json(200, json{{"status", "taken"}, {"id", id}});
    case CommandOutcome::Queued: return Json(202, json{{"status", "queued"}, {"id", id}});  // left queued
    case CommandOutcome::Pending:  // waits for the device's next connection
      return Json(202, json{{"status", "pending"}, {"id", id}, {"expires_at", IsoTime(expiresAtMs)}});
    case CommandOutcome::NoRoom: return Json(503, json{{"status", "not_queued"}, {"id", id}});  // nothing queued
    case CommandOutcome::Offline: return Json(404, json{{"status", "offline"}, {"id", id}});
    case CommandOutcome::Refused: break;
  }
  return JsonError(413, "body too long");
}

void SendCommand(const AdminContext& ctx, CAdminServer& server, const AdminRequest& req, AdminReply reply) {
  // The text in GBK, up to a zero byte, as /api/cmd takes it.
  ConvertedText text = ConvertToGbk(req.body);
  // The length check runs before ttl is parsed, so an oversized body gets 413 even when its ttl is
  // also bad.
  if (text.length > kMaxCommandText) return reply(JsonError(413, "body too long"));
  std::optional<std::chrono::seconds> ttl;
  if (!ParseTtl(req.query, &ttl)) return reply(JsonError(400, "ttl must be a whole number of seconds, 1 to 2592000"));
  // A command that may wait needs the reach's ledger. Without one, any ttl is refused with 503.
  if (ttl && !ctx.reach->Ledger()) return reply(JsonError(503, "commands cannot wait here"));
  ReachRequest r = DeviceRequest(ctx, req, std::move(text.text));
  // The id is made before sending, so every answer, including a failure, carries it.
  const std::string id = r.id = NewCommandId();
  r.ttl = ttl;
  // For example, ttl=60 gives now plus 60000 ms. Without a ttl the value is 0.
  const std::int64_t expires = ttl ? CServerClientSocket::NowMs() + ttl->count() * 1000 : 0;
  ctx.reach->Command(server.Home(), std::move(r), [reply, id, expires](CommandOutcome outcome) {
    reply(CommandReply(outcome, id, expires));
  });
}

void QueryInfo(const AdminContext& ctx, CAdminServer& server, const AdminRequest& req, AdminReply reply) {
  // Sends the device the text "query dev_infos" and shapes its reply in the callback.
  ctx.reach->Query(server.Home(), DeviceRequest(ctx, req, "query dev_infos"), [reply](const QueryOutcome& outcome) {
    if (outcome.status == QueryOutcome::Offline) return reply(JsonError(404, "no such device"));
    // Every status other than Offline and Answered, such as a timeout, becomes 504.
    if (outcome.status != QueryOutcome::Answered) return reply(JsonError(504, "no answer"));
    const DeviceInfo i = DecodeDeviceInfo(outcome.answer.record.data(), outcome.answer.length);
    char version[24], ip[24], mac[40], runtime[48];
    // Each part is printed as two zero-padded digits, so {1, 2, 3} reads "01.02.03". The MAC is
    // printed in upper-case hex and runtime as a date and time.
    std::snprintf(version, sizeof version, "%02d.%02d.%02d", i.version[0], i.version[1], i.version[2]);
    std::snprintf(ip, sizeof ip, "%d.%d.%d.%d", i.ip[0], i.ip[1], i.ip[2], i.ip[3]);
    std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", i.mac[0], i.mac[1], i.mac[2], i.mac[3], i.mac[4],
                  i.mac[5]);
    std::snprintf(runtime, sizeof runtime, "%04d-%02d-%02d %02d:%02d:%02d", i.runtime[0], i.runtime[1], i.runtime[2],
                  i.runtime[3], i.runtime[4], i.runtime[5]);
    reply(Json(200, json{{"version", version}, {"ip", ip}, {"mac", mac}, {"runtime", runtime}}));
  });
}

void CloseDevice(const AdminContext& ctx, const AdminRequest& req, AdminReply reply) {
  // The lookup runs on the window thread, so the lambda copies ctx and req, which must outlive
  // this call.
  auto r = ctx.window->PostTask([ctx, req, reply] {
    Conn c = FindByJsonSn(ctx.server->Registry(), req.params[0]);
    // Forwarding happens only for a request in a fleet that did not arrive from another node;
    // otherwise a missing device falls through to CloseByOperator.
    if ((!c || Superseded(ctx, *c)) && Elsewhere(ctx, req)) {
      return ctx.fleet->Forward(req, kForwardBound, JsonError(404, "no such device"),
                                JsonError(504, "no answer from the node holding the device"), reply);
    }
    // A false from CloseByOperator becomes 404, and the log line is written only after a
    // successful close.
    if (!ctx.server->CloseByOperator(c)) return reply(JsonError(404, "no such device"));
    ctx.log->Append("OnOperatorClose-" + std::to_string(c->GetSocket()) + ", SN=" + c->GetSn());
    reply(NoContent());
  });
  if (r != platform::PostResult::Ok) reply(JsonError(503, "the window thread is busy; try again"));
}

}  // namespace

// Exposes DeviceSn for other route files.
std::string DeviceSnOf(const CClientRegistry& registry, const std::string& sn) { return DeviceSn(registry, sn); }

AdminResponse Json(unsigned status, const json& body) {
  // The replace handler swaps invalid UTF-8 for U+FFFD instead of letting dump throw.
  return AdminResponse{status, "application/json", body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

bool ParseTtl(const std::map<std::string, std::string>& query, std::optional<std::chrono::seconds>* ttl) {
  // Resetting first means a rejected value also leaves ttl empty.
  ttl->reset();
  const auto t = query.find("ttl");
  if (t == query.end()) return true;
  std::size_t seconds = 0;
  // Limits are inclusive: 0 and 2592001 are refused, while 1 and 2592000 pass.
  if (!ParseCount(t->second, &seconds) || seconds < 1 || seconds > kMaxCommandTtlSeconds) return false;
  *ttl = std::chrono::seconds(seconds);
  return true;
}

bool ParseCount(const std::string& text, std::size_t* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // The whole text must be digits that fit size_t: "12a" and an overflowing number both fail.
  return ec == std::errc() && end == text.data() + text.size();
}

json StatsJson(const AdminContext& ctx) {
  const DeviceTotals t = ctx.server->Counters().Read();
  const CClientRegistry::Counts counts = ctx.server->Registry().CountBoth();
  const std::int64_t now = CServerClientSocket::NowMs();
  return json{{"clients", counts.clients},
              {"devices", counts.devices},
              {"listening", ctx.server->IsListening()},
              {"uptime_s", (now - ctx.startedAtMs) / 1000},
              {"started_at", IsoTime(ctx.startedAtMs)},
              {"totals",
               {{"connections", t.connections},
                {"disconnections", t.Disconnections()},
                {"heartbeats", t.heartbeats},
                {"commands_taken", t.commands[static_cast<int>(CommandResult::Taken)]},
                {"commands_queued", t.commands[static_cast<int>(CommandResult::Queued)]},
                {"commands_offline", t.commands[static_cast<int>(CommandResult::Offline)]},
                {"relays", t.Relays()},
                {"uploads", t.uploads},
                {"downloads", t.downloads}}}};
}

DevicePage ListDevicePage(const CClientRegistry& registry, const std::string& prefix, std::size_t offset,
                          std::size_t limit) {
  struct Row {
    std::string sn;
    std::size_t order;  // place in the list: one SN's connections oldest first
    Conn conn;
  };
  std::vector<Row> rows;
  for (Conn& c : registry.Snapshot()) {
    // Connections that have not yet registered an SN are left out of the list and the total.
    if (!c->HasSn()) continue;
    std::string sn = GbkToUtf8(c->GetSn());
    // The prefix is compared against the UTF-8 form, so an empty prefix keeps every row. order
    // records snapshot position, which breaks ties between rows with the same SN.
    if (sn.compare(0, prefix.size(), prefix) == 0) rows.push_back(Row{std::move(sn), rows.size(), std::move(c)});
  }
  // Only the page asked for is put in order: the rows before it are found,
  // not sorted.
  auto before = [](const Row& a, const Row& b) { return a.sn != b.sn ? a.sn < b.sn : a.order < b.order; };
  // For example, with 10 rows, offset 3 and limit 4: first is 3 and last is 7. nth_element moves
  // the three smallest rows before index 3, and partial_sort orders indices 3 to 6. Offset 20
  // gives first = last = 10, an empty page.
  const std::size_t first = std::min(offset, rows.size());
  const std::size_t last = std::min(rows.size(), first + std::min(limit, rows.size()));
  if (first > 0 && first < rows.size()) std::nth_element(rows.begin(), rows.begin() + first, rows.end(), before);
  std::partial_sort(rows.begin() + first, rows.begin() + last, rows.end(), before);
  DevicePage page;
  // total counts every row that matches the prefix, not just the page.
  page.total = rows.size();
  for (std::size_t i = first; i < last; ++i) page.devices.push_back(DeviceJson(*rows[i].conn));
  return page;
}

DeviceCursorPage ListDevicesAfter(const CClientRegistry& registry, const std::string& prefix,
                                  const std::string& after, std::optional<std::size_t> skipEqual, std::size_t limit) {
  // Paging is done inside the registry, and the rows are only turned into JSON here.
  CClientRegistry::CursorPage found = registry.PageAfter(after, skipEqual, prefix, limit);
  DeviceCursorPage page;
  page.more = found.more;
  for (const Conn& c : found.rows) page.devices.push_back(DeviceJson(*c));
  return page;
}

bool ParseDeviceCursor(const std::map<std::string, std::string>& query, DeviceCursor* cursor, AdminResponse* refusal) {
  const auto a = query.find("after");
  const auto n = query.find("after_node");
  const auto i = query.find("after_index");
  // "after" is required here even though the caller checked for it. Either cursor field longer
  // than kMaxCursorBytes gives 400.
  if (a == query.end() || a->second.size() > kMaxCursorBytes ||
      (n != query.end() && n->second.size() > kMaxCursorBytes)) {
    *refusal = JsonError(400, "after and after_node must be at most 1024 bytes");
    return false;
  }
  cursor->after = a->second;
  cursor->node = n == query.end() ? "" : n->second;
  // Cleared so that an index from an earlier use of the cursor does not carry over.
  cursor->index.reset();
  if (i != query.end()) {
    std::size_t index = 0;
    if (!ParseCount(i->second, &index)) {
      *refusal = JsonError(400, "after_index must be a whole number");
      return false;
    }
    cursor->index = index;
  }
  return true;
}

void SetNextCursor(json& out, const json& page, const DeviceCursor& asked, bool following, bool tie, bool fleet) {
  // No following row, or an empty page, ends paging with next = null.
  if (!following || page.empty()) {
    out["next"] = nullptr;
    return;
  }
  const json& last = page.back();
  // Inside a fleet a row is keyed by SN and node, since equal SNs may sit on different nodes.
  auto key = [fleet](const json& d) {
    return std::make_pair(d["sn"].get<std::string>(), fleet ? d["node"].get<std::string>() : std::string());
  };
  const auto lastKey = key(last);
  out["next"] = lastKey.first;
  // Without a tie the SN alone is enough to resume after.
  if (!tie) return;
  // How many rows of that SN (and node) the pages so far showed: those of
  // this page, and those the cursor it started from had passed.
  std::size_t index = 0;
  // Counts the same-key rows at the end of the page. For example, ..., B, B gives 2.
  for (auto d = page.rbegin(); d != page.rend() && key(*d) == lastKey; ++d) ++index;
  // When the page began inside that same run, rows already passed are added: a cursor of after=B
  // with index 2, followed by a page of B, B, B, gives 5.
  if (asked.index && asked.after == lastKey.first && (!fleet || asked.node == lastKey.second)) index += *asked.index;
  if (fleet) out["next_node"] = lastKey.second;
  out["next_index"] = index;
}

std::string DeviceEventText(const DeviceEvent& e) {
  // Command events have their own shape, with id and status and no address fields.
  if (e.kind == DeviceEvent::Command) {
    json c{{"event", "command"}, {"id", e.commandId}, {"sn", GbkToUtf8(e.sn)}, {"status", e.status}};
    if (e.atMs != 0) c["at"] = IsoTime(e.atMs);
    return c.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  // e.kind indexes this table, so any non-command kind must be 0, 1 or 2, in this order.
  static const char* kinds[] = {"connected", "registered", "disconnected"};
  json j{{"event", kinds[e.kind]}, {"sn", GbkToUtf8(e.sn)}, {"ip", e.ip}, {"port", e.port}, {"socket", e.socket}};
  if (e.kind == DeviceEvent::Disconnected) {
    // The operator marker is shown as "operator"; any other reason is shown as it stands.
    j["reason"] = e.reason == DeviceEvent::kOperatorReason ? json("operator") : json(e.reason);
  }
  // Zero stamps are left out rather than shown as null.
  if (e.atMs != 0) j["at"] = IsoTime(e.atMs);
  if (e.lastSeenMs != 0) j["last_seen"] = IsoTime(e.lastSeenMs);
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string IsoTime(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  // localtime_r fills a caller-owned tm, so concurrent calls share no state.
  localtime_r(&seconds, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  // tm_gmtoff is in seconds: 3600 becomes 60 minutes and prints "+01:00", and -19800 becomes -330
  // and prints "-05:30".
  const long offset = local.tm_gmtoff / 60;  // minutes east of UTC
  char zone[40];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 60,
                std::labs(offset) % 60);
  return std::string(text) + zone;
}

void AddDeviceRowRoutes(CAdminServer& server, const AdminContext& ctx) {
  server.AddRoute(http::get, "/v1/stats", [ctx](const AdminRequest& req, AdminReply reply) {
    const auto scope = req.query.find("scope");
    // In a fleet the local figures are handed over for the fleet to combine with the other nodes'.
    if (scope != req.query.end() && scope->second == "cluster" && ctx.fleet) {
      return ctx.fleet->Stats(StatsJson(ctx), reply);
    }
    reply(Json(200, StatsJson(ctx)));
  });
  // A raw pointer is enough because the handlers live inside the server they point to.
  CAdminServer* s = &server;
  server.AddRoute(http::get, "/v1/devices/{}", [ctx, s](const AdminRequest& req, AdminReply reply) {
    Conn c = FindByJsonSn(ctx.server->Registry(), req.params[0]);
    // A local connection answers unless it has been superseded and the fleet can be asked instead.
    if (c && !(Elsewhere(ctx, req) && Superseded(ctx, *c))) return reply(Json(200, DeviceJson(*c)));
    // Another node asks whether this one holds the device (its registry's
    // probe): only a connection here does, never a row of the inventory.
    if (req.fromCluster) return reply(JsonError(404, "no such device"));
    // Not connected here: the node holding it answers, else this node's
    // inventory (an offline device), else 404.
    const std::string sn = DeviceSnOf(ctx.server->Registry(), req.params[0]);
    auto fromInventory = [ctx, s, sn](AdminReply r) {
      // Without an inventory, an offline device is simply 404.
      if (!ctx.inventory) return r(JsonError(404, "no such device"));
      InventoryDevice(ctx, *s, sn, std::move(r));
    };
    if (Elsewhere(ctx, req)) {
      return ctx.fleet->Forward(req, kForwardBound, JsonError(404, "no such device"),
                                JsonError(504, "no answer from the node holding the device"),
                                [reply, fromInventory](AdminResponse answer) {
                                  // Any answer but 404, including the 504 for a silent node, goes
                                  // back as it is; only a 404 falls back to this node's inventory.
                                  if (answer.status != 404) return reply(std::move(answer));
                                  fromInventory(reply);
                                });
    }
    fromInventory(std::move(reply));
  });
  server.AddRoute(http::delete_, "/v1/devices/{}", [ctx, s](const AdminRequest& req, AdminReply reply) {
    const auto forget = req.query.find("forget");
    // Only forget=1 forgets the device; any other value, or none, closes its connection.
    if (forget != req.query.end() && forget->second == "1") {
      return ForgetDevice(ctx, *s, DeviceSnOf(ctx.server->Registry(), req.params[0]), std::move(reply));
    }
    CloseDevice(ctx, req, std::move(reply));
  });
}

void AddAdminRoutes(CAdminServer& server, const AdminContext& context) {
  AddConsoleRoutes(server);
  // The context is copied once, and every handler then captures that copy.
  const AdminContext ctx = context;
  CAdminServer* s = &server;
  AddDeviceRowRoutes(server, ctx);
  AddCommandRoutes(server, ctx);
  // For the load balancer's check: up, and whether the device port listens;
  // nothing else, so it needs no credential.
  server.AddRoute(
      http::get, "/v1/health",
      [ctx](const AdminRequest&, AdminReply reply) {
        const bool listening = ctx.server->IsListening();
        // 503 while the device port is not listening, so a load balancer takes the node out of
        // rotation.
        reply(Json(listening ? 200 : 503, json{{"status", "up"}, {"listening", listening}}));
      },
      RouteAccess::Open);
  server.AddRoute(http::get, "/v1/stats/history", [history = ctx.history](const AdminRequest&, AdminReply reply) {
    json samples = json::array();
    for (const StatsSample& s : history->Samples()) {
      samples.push_back(json{{"at", IsoTime(s.atMs)}, {"clients", s.clients}, {"devices", s.devices}});
    }
    // The interval is stored in milliseconds and reported in seconds.
    reply(Json(200, json{{"interval_s", history->Interval().count() / 1000}, {"samples", std::move(samples)}}));
  });
  server.AddRoute(http::get, "/v1/devices",
                  [ctx, s](const AdminRequest& req, AdminReply reply) { ListDevices(ctx, *s, req, reply); });
  AddInventoryRoutes(server, ctx);
  server.AddRoute(http::post, "/v1/devices/{}/commands", [ctx, s](const AdminRequest& req, AdminReply reply) {
    SendCommand(ctx, *s, req, std::move(reply));
  });
  // A GET, but it sends the device a query: an action for the access check.
  server.AddRoute(
      http::get, "/v1/devices/{}/info",
      [ctx, s](const AdminRequest& req, AdminReply reply) { QueryInfo(ctx, *s, req, std::move(reply)); },
      RouteAccess::Action);
  // The buttons: each runs on the window thread, and the answer follows.
  const struct {
    http method;
    const char* path;
    std::function<void()> action;
  } buttons[] = {
      {http::post, "/v1/server/listen", ctx.controls.startListen},
      {http::delete_, "/v1/server/listen", ctx.controls.stopListen},
      {http::post, "/v1/server/close-all", ctx.controls.closeAll},
      {http::post, "/v1/transfers/cancel", ctx.controls.cancelRecv},
  };
  for (const auto& b : buttons) {
    // Each route captures its own copy of the button's function.
    server.AddRoute(b.method, b.path, [ctx, action = b.action](const AdminRequest&, AdminReply reply) {
      OnWindowThread(ctx, action, std::move(reply));
    });
  }
  // The stream route's lambda holds the shared pointer, which keeps the streams alive as long as
  // the route exists. The callback supplies the current statistics as text.
  auto streams = std::make_shared<CEventStreams>(server, *ctx.log, ctx.server->Events(), [ctx] {
    return StatsJson(ctx).dump(-1, ' ', false, json::error_handler_t::replace);
  });
  server.AddStreamRoute("/v1/events", [streams](const AdminRequest&, std::shared_ptr<CAdminStream> stream) {
    streams->Add(stream);
  });
  server.AddRoute(http::get, "/metrics", [ctx, s](const AdminRequest&, AdminReply reply) {
    MetricsInput in;
    // Parts whose source is absent (the fleet, API counters, webhook, ledger, inventory) are left
    // at their defaults in the input.
    if (ctx.fleet) in.cluster = ctx.fleet->Figures();
    const CClientRegistry::Counts counts = ctx.server->Registry().CountBoth();
    in.clients = static_cast<int>(counts.clients);
    in.devices = static_cast<int>(counts.devices);
    in.totals = ctx.server->Counters().Read();
    if (ctx.apiRequests) in.apiRequests = ctx.apiRequests->Read();
    in.adminRequests = s->Counters().Read();
    if (ctx.webhook) in.webhook = ctx.webhook();
    // Command outcome totals need both a reach and its ledger.
    if (auto ledger = ctx.reach ? ctx.reach->Ledger() : nullptr) in.commandOutcomes = ledger->Totals();
    if (ctx.inventory) {
      const inventory::CInventoryStore::Figures f = ctx.inventory->GetFigures();
      in.inventory = InventoryFigures{f.healthy,   f.queueDepth, f.writeLatencyP99, f.sizeBytes,
                                      f.dropped,   f.failed,     f.devicesKnown,    f.devicesOnline};
    }
    // The content type is the Prometheus text exposition format, version 0.0.4.
    reply(AdminResponse{200, "text/plain; version=0.0.4; charset=utf-8", FormatMetrics(in)});
  });
  server.AddRoute(http::get, "/v1/log", [log = ctx.log](const AdminRequest& req, AdminReply reply) {
    // The default is 100 lines; a request of 0 is raised to 1 and one over 1000 is cut to 1000.
    std::size_t lines = 100;
    const auto n = req.query.find("lines");
    if (n != req.query.end() && !ParseCount(n->second, &lines)) {
      return reply(JsonError(400, "lines must be a whole number"));
    }
    json out = json::array();
    // Log lines are stored as GBK and converted for the JSON.
    for (const std::string& line : log->Tail(std::clamp<std::size_t>(lines, 1, 1000))) out.push_back(GbkToUtf8(line));
    reply(Json(200, out));
  });
}

}  // namespace velmo
