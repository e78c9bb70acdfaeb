/*
 * Adds the command routes to the management port. GET /v1/commands/{} reads one recorded command
 * on the inventory store's side and answers back on the admin thread. POST /v1/commands sends one
 * text to many devices, picked either by an SN list or by prefix among the connected clients, and
 * gathers each device's outcome into a single reply. Both handlers answer later through the
 * AdminReply they keep.
 */
#include "admin/CommandRoutes.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/AdminRoutes.h"
#include "admin/AdminServer.h"
#include "inventory/InventoryStore.h"
#include "inventory/Sql.h"
#include "platform/TextCodec.h"
#include "socketserver/ClientRegistry.h"
#include "socketserver/DeviceReach.h"
#include "socketserver/ServerClientSocket.h"
#include "socketserver/SocketServer.h"

namespace velmo {

namespace {

using json = nlohmann::json;
using http = boost::beast::http::verb;

// An id as NewCommandId makes them: 16 lowercase hex digits.
bool ValidId(const std::string& id) {
  // A malformed id is answered 404 before the store is touched.
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct CommandRow {
  bool found = false;
  std::string id, sn, source, text, outcome;
  std::int64_t at = 0;
  std::optional<std::int64_t> decidedAt, expiresAt;
};

void GetCommand(const AdminContext& ctx, CAdminServer& server, const AdminRequest& req, AdminReply reply) {
  const std::string id = req.params[0];
  if (!ValidId(id)) return reply(JsonError(404, "no such command"));
  if (!ctx.inventory || !ctx.inventory->Enabled()) return reply(JsonError(503, "commands are not recorded: no store"));
  // row and ran are shared by the query, which runs where the store reads, and the completion on
  // the admin thread. The completion takes a ran still false to mean the query never ran.
  auto row = std::make_shared<CommandRow>();
  auto ran = std::make_shared<bool>(false);
  ctx.inventory->Read(
      [row, id](sqlite3* db) {
        inventory::CStatement select(db,
                                     "SELECT sn, source, text, at, outcome, decided_at, expires_at FROM commands "
                                     "WHERE id = ?");
        select.Text(1, id);
        // With no matching row, found stays false and the answer is 404.
        if (!select.Next()) return;
        row->found = true;
        row->id = id;
        row->sn = select.ColText(0);
        row->source = select.ColText(1);
        row->text = select.ColText(2);
        row->at = select.ColInt(3);
        row->outcome = select.ColText(4);
        if (!select.ColNull(5)) row->decidedAt = select.ColInt(5);
        if (!select.ColNull(6)) row->expiresAt = select.ColInt(6);
      },
      server.Home().gate,
      [row, ran, reply] {
        if (!*ran) return reply(JsonError(503, "the store is busy or not open; try again"));
        if (!row->found) return reply(JsonError(404, "no such command"));
        json out{{"id", row->id},
                 {"sn", GbkToUtf8(row->sn)},
                 {"source", row->source},
                 {"text", GbkToUtf8(row->text)},
                 {"status", row->outcome},
                 {"at", IsoTime(row->at)}};
        if (row->decidedAt) out["decided_at"] = IsoTime(*row->decidedAt);
        // delivered_at repeats decided_at, and only for a delivered command.
        if (row->decidedAt && row->outcome == "delivered") out["delivered_at"] = IsoTime(*row->decidedAt);
        if (row->expiresAt) out["expires_at"] = IsoTime(*row->expiresAt);
        reply(Json(200, out));
      },
      ran);
}

const char* BulkStatus(CommandOutcome outcome) {
  switch (outcome) {
    case CommandOutcome::Taken: return "taken";
    case CommandOutcome::Queued: return "queued";
    case CommandOutcome::Pending: return "pending";
    case CommandOutcome::NoRoom: return "not_queued";
    case CommandOutcome::Offline: return "offline";
    case CommandOutcome::Refused: break;
  }
  // Refused, and any outcome the switch does not name, read as "refused".
  return "refused";
}

// The results of one bulk request, filled on the management port's thread.
struct Bulk {
  json results = json::array();
  // The outcomes still awaited. The reply is sent by whichever outcome brings this to zero.
  std::size_t left = 0;
  AdminReply reply;
};

void BulkCommand(const AdminContext& ctx, CAdminServer& server, const AdminRequest& req, AdminReply reply) {
  // Parsing without exceptions: invalid JSON yields a discarded value, which is not an object and
  // so gets the 400.
  const json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("text") || !body["text"].is_string()) {
    return reply(JsonError(400, "the body must be a JSON object with a string \"text\""));
  }
  const bool bySns = body.contains("sns"), byPrefix = body.contains("prefix");
  // Exactly one of "sns" and "prefix" must be given, each with its own type.
  if (bySns == byPrefix || (bySns && !body["sns"].is_array()) || (byPrefix && !body["prefix"].is_string())) {
    return reply(JsonError(400, "give either \"sns\" (an array of SNs) or \"prefix\" (a string)"));
  }
  std::optional<std::chrono::seconds> ttl;
  if (body.contains("ttl")) {
    const json& t = body["ttl"];
    // is_number_unsigned rejects negative and fractional values, so only whole seconds from 1 to
    // kMaxCommandTtlSeconds pass.
    if (!t.is_number_unsigned() || t.get<std::uint64_t>() < 1 || t.get<std::uint64_t>() > kMaxCommandTtlSeconds) {
      return reply(JsonError(400, "ttl must be a whole number of seconds, 1 to 2592000"));
    }
    ttl = std::chrono::seconds(t.get<std::uint64_t>());
    if (!ctx.reach->Ledger()) return reply(JsonError(503, "commands cannot wait here"));
  }
  ConvertedText text = ConvertToGbk(body["text"].get<std::string>());
  // The limit applies to the GBK length, not to the UTF-8 the client sent.
  if (text.length > kMaxCommandText) return reply(JsonError(413, "text too long"));

  std::vector<std::string> sns;  // as shown (UTF-8)
  if (bySns) {
    if (body["sns"].size() > kMaxBulkDevices) return reply(JsonError(413, "at most 10000 SNs a request"));
    for (const json& sn : body["sns"]) {
      if (!sn.is_string()) return reply(JsonError(400, "every SN must be a string"));
      sns.push_back(sn.get<std::string>());
    }
  } else {
    const std::string prefix = body["prefix"].get<std::string>();
    for (const auto& c : ctx.server->Registry().Snapshot()) {
      if (!c->HasSn()) continue;
      std::string sn = GbkToUtf8(c->GetSn());
      if (sn.compare(0, prefix.size(), prefix) != 0) continue;
      // A repeat of the SN just added is skipped.
      if (!sns.empty() && sns.back() == sn) continue;
      sns.push_back(std::move(sn));
      // The scan stops at the first device past kMaxBulkDevices and refuses the whole request.
      if (sns.size() > kMaxBulkDevices) return reply(JsonError(413, "more than 10000 devices have that prefix"));
    }
  }
  auto bulk = std::make_shared<Bulk>();
  bulk->reply = std::move(reply);
  bulk->left = sns.size();
  // An empty selection is answered at once, since no outcome would ever arrive to send the reply.
  if (sns.empty()) return bulk->reply(Json(200, json{{"results", json::array()}}));
  // Results are pre-filled in request order, so each outcome writes to its own index whatever
  // order the outcomes come in.
  for (const std::string& sn : sns) bulk->results.push_back(json{{"sn", sn}});
  for (std::size_t i = 0; i < sns.size(); ++i) {
    ReachRequest r;
    // Only an SN whose GBK bytes show as itself can be reached by it.
    const std::string gbk = Utf8ToGbkText(sns[i]);
    r.sn = GbkToUtf8(gbk) == sns[i] ? gbk : "";
    r.text = text.text;
    r.source = CommandSource::Bulk;
    // A request that came from another node stays on this one. Only requests made here reach the
    // whole fleet.
    r.scope = ctx.fleet && !req.fromCluster ? ReachScope::Fleet : ReachScope::Here;
    r.ttl = r.sn.empty() ? std::nullopt : ttl;
    const std::string id = r.id = NewCommandId();
    ctx.reach->Command(server.Home(), std::move(r), [bulk, i, id](CommandOutcome outcome) {
      bulk->results[i]["status"] = BulkStatus(outcome);
      bulk->results[i]["id"] = id;
      if (--bulk->left == 0) bulk->reply(Json(200, json{{"results", std::move(bulk->results)}}));
    });
  }
}

}  // namespace

void AddCommandRoutes(CAdminServer& server, const AdminContext& ctx) {
  // Each route keeps a raw pointer to the server and its own copy of ctx.
  CAdminServer* s = &server;
  server.AddRoute(http::get, "/v1/commands/{}",
                  [ctx, s](const AdminRequest& req, AdminReply reply) { GetCommand(ctx, *s, req, std::move(reply)); });
  server.AddRoute(http::post, "/v1/commands",
                  [ctx, s](const AdminRequest& req, AdminReply reply) { BulkCommand(ctx, *s, req, std::move(reply)); });
}

}  // namespace velmo
