/*
 * Serves the device API routes. OnApiCmd hands a command to the device reach and turns its outcome
 * into a `device_online_status` number. OnApiStatus sends the fixed query "query dev_infos" and
 * answers with the decoded device info as JSON. Both reply through Answerer, which logs the result
 * and then sends it. When there is no context or no reach, either route answers at once instead of
 * asking.
 */
#include "httpserver/ApiRoutes.h"

#include <cstdio>

#include "protocol/DeviceInfoRecord.h"
#include "socketserver/DeviceReach.h"

namespace velmo {

namespace {

ApiContext* Api(void* context) { return static_cast<ApiContext*>(context); }

void Log(ApiContext* api, const std::string& line) {
  if (api && api->appendLog) api->appendLog(line);
}

// Answers the request from the HTTP thread (a request without a connection,
// fuzzing, at once), logging `line(result)` first.
auto Answerer(ApiContext* api, HttpConnection* conn, ReplySender reply, std::function<std::string(const std::string&)> line) {
  // Captures only a weak handle to the connection. A client that has gone, or a server that has
  // stopped, before the reach answers gets no reply, and the wait does not keep the connection
  // alive.
  return [api, handle = HttpServer::Handle(conn), conn, reply, line = std::move(line)](const std::string& result) {
    Log(api, line(result));
    // A request without a connection (tests, fuzzing) is answered directly with a null connection.
    if (!conn) return reply(nullptr, result);
    if (auto c = handle.lock()) reply(c.get(), result);
  };
}

}  // namespace

std::string CommandAnswer(int status) {
  char result[64];
  // For example, status 2 gives { "device_online_status": 2 }. 64 bytes hold any int.
  std::snprintf(result, sizeof result, "{ \"device_online_status\": %d }", status);
  return result;
}

std::string StatusAnswer(const QueryAnswer& answer) {
  // A query nobody answered is reported as status 0.
  if (!answer.answered) return "{ \"device_online_status\": 0}";
  // Only the first `length` bytes of the record are decoded.
  return FormatStatusJson(DecodeDeviceInfo(answer.record.data(), answer.length));
}

bool OnApiCmd(void* context, std::string uri, std::string body, std::string sn, HttpConnection* conn,
              ReplySender reply) {
  ApiContext* api = Api(context);
  Log(api, "Http Recv:url  = " + uri);
  Log(api, "Http Recv:sn  = " + sn);
  Log(api, "Http Recv:body  = " + body);
  auto answer = Answerer(api, conn, reply, [](const std::string& result) { return "Http Recv:result:" + result; });
  ReachRequest request;
  request.sn = std::move(sn);
  request.text = std::move(body);
  request.source = CommandSource::Api;
  // Taken gives 1; Queued, NoRoom and Pending give 2; Offline gives 0; Refused gives the text
  // "body too long" instead of JSON.
  auto decided = [answer](CommandOutcome outcome) {
    switch (outcome) {
      case CommandOutcome::Taken: return answer(CommandAnswer(1));
      case CommandOutcome::Queued: return answer(CommandAnswer(2));  // it stays queued
      case CommandOutcome::NoRoom: return answer(CommandAnswer(2));  // not taken in time either: nothing is queued
      case CommandOutcome::Offline: return answer(CommandAnswer(0));
      case CommandOutcome::Pending: return answer(CommandAnswer(2));  // never: /api/cmd gives no lifetime
      case CommandOutcome::Refused: return answer("body too long");
    }
  };
  if (!api || !api->reach) {
    // Without a reach, a body over kMaxCommandText is still refused; any other body is answered as
    // offline.
    decided(request.text.size() > kMaxCommandText ? CommandOutcome::Refused : CommandOutcome::Offline);
    return true;
  }
  // Home(conn) names the HTTP thread as the place where `decided` waits; it is empty for a request
  // without a connection.
  api->reach->Command(HttpServer::Home(conn), std::move(request), decided);
  return true;
}

bool OnApiStatus(void* context, std::string uri, std::string /*body*/, std::string sn, HttpConnection* conn,
                 ReplySender reply) {
  ApiContext* api = Api(context);
  Log(api, "Http Recv:url  = " + uri);
  auto answer = Answerer(api, conn, reply, [sn](const std::string& result) {
    return "Http Recv:sn  = " + sn + ",result:" + result;
  });
  if (!api || !api->reach) {
    answer(StatusAnswer(QueryAnswer{}));
    return true;
  }
  ReachRequest request;
  request.sn = std::move(sn);
  request.text = "query dev_infos";
  api->reach->Query(HttpServer::Home(conn), std::move(request),
                    [answer](const QueryOutcome& outcome) { answer(StatusAnswer(outcome.answer)); });
  return true;
}

}  // namespace velmo
