/*
 * Builds the Velmo API server on CHttpService. HttpConnection converts each request it reads into
 * an HttpRequest and dumps it within the diagnostics budget. It then passes the request to
 * HandleRequest, which checks the SN header, converts the body to GBK and dispatches by path. A
 * reply may come later and from any thread: SendReply reaches HttpConnection::Reply, which lets
 * only the first reply of a request through and posts the formatted bytes to the connection's own
 * executor to be written. The static helpers format dumps and replies, and parse raw text for
 * tests.
 */
#include "httpserver/HttpServer.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <cstring>

#include "platform/LogText.h"
#include "socketserver/DeviceReach.h"

namespace velmo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Headers are copied in order with names as sent. The body is moved out of `message`, leaving its
// body empty.
HttpRequest ToRequest(http::request<http::string_body>& message) {
  HttpRequest request;
  request.target = std::string(message.target());
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = std::move(message.body());
  return request;
}

}  // namespace

// One client connection of the API: the dispatcher runs on the HTTP thread
// and the reply, whenever it comes and from whichever thread, is written
// there too; then the next request is read.
class HttpConnection final : public CHttpConnection {
 public:
  HttpConnection(HttpServer& server, tcp::socket socket) : CHttpConnection(server, std::move(socket)), server_(server) {}

  // Any thread: queue the reply; only the first reply of a request is sent.
  void Reply(std::string text) {
    // The first caller flips replied_ and sends; any later reply for the same request returns
    // here. OnRequest clears the flag before each dispatch.
    if (replied_.exchange(true)) return;
    // The bytes are formatted on the calling thread, but the write runs on the connection's
    // executor. The captured shared_ptr keeps the connection alive until then.
    asio::post(Stream().get_executor(), [self = shared_from_this(), bytes = HttpServer::FormatReply(text)]() mutable {
      auto* me = static_cast<HttpConnection*>(self.get());
      me->Write(std::move(bytes), me->keepAlive_);
    });
  }

  HttpServer& Server() const { return server_; }

 private:
  void OnRequest(Message& message) override {
    keepAlive_ = message.keep_alive();
    const std::string method(message.method_string());
    const unsigned version = message.version();
    HttpRequest request = ToRequest(message);
    if (server_.diagnostics_) server_.Dump(method, version, request);
    // Cleared before dispatch because HandleRequest may reply synchronously, before it returns.
    replied_ = false;
    server_.HandleRequest(request, this, &HttpServer::SendReply);
  }

  // Each failure answer is written with keep-alive off, so the connection closes after it.
  std::string FailureAnswer(ReadFailure failure) override {
    switch (failure) {
      case ReadFailure::HeadTooLarge: return HttpServer::FormatReply("request head too large");
      case ReadFailure::BodyTooLong: return HttpServer::FormatReply("body too long");
      case ReadFailure::BadRequest: break;
    }
    return HttpServer::FormatReply("bad request");
  }

  HttpServer& server_;
  bool keepAlive_ = true;             // HTTP thread
  std::atomic<bool> replied_{false};  // one reply per request
};

HttpServer::HttpServer(void* context) : CHttpService("velmo-http", HttpLimits{}), context_(context) {}

HttpServer::~HttpServer() {
  Stop();
  // Stop has ended the HTTP thread, so dumps_ can be read here to report any count still not
  // shown.
  if (diagnostics_) WriteNotShown(dumps_.TakeAll());  // the HTTP thread has ended
}

namespace {
// Header values that carry credentials: never dumped.
bool IsCredential(std::string_view name) {
  // beast::iequals compares case-insensitively, so "cookie" is redacted too.
  const beast::string_view n(name.data(), name.size());
  for (beast::string_view secret : {"Authorization", "Proxy-Authorization", "Cookie"}) {
    if (beast::iequals(n, secret)) return true;
  }
  return false;
}
}  // namespace

std::string HttpServer::FormatDump(std::string_view method, unsigned version, const HttpRequest& request) {
  std::string whole;
  whole.append(method).append(" ").append(request.target);
  // Beast encodes the version as major*10+minor: 11 gives "HTTP/1.1".
  whole += " HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10) + "\r\n";
  for (const auto& [name, value] : request.headers) {
    // Only the value is replaced; the header name still shows.
    whole.append(name).append(": ").append(IsCredential(name) ? std::string_view("[redacted]") : value).append("\r\n");
  }
  whole.append("\r\n").append(request.body);
  std::string line = "got request: ";
  // Escaping the control bytes, the CRLFs included, keeps the whole request on one log line.
  AppendEscapedLogText(line, whole);
  line += '\n';
  return line;
}

void HttpServer::Dump(std::string_view method, unsigned version, const HttpRequest& request) {
  std::uint64_t notShown = 0;
  // Admit says whether this dump may be shown and returns how many were skipped before it. The
  // count is written first so it comes before the dump.
  const bool show = dumps_.Admit(&notShown);
  WriteNotShown(notShown);
  if (!show) return;
  const std::string line = FormatDump(method, version, request);
  std::fwrite(line.data(), 1, line.size(), diagnostics_);
  std::fflush(diagnostics_);
}

void HttpServer::WriteNotShown(std::uint64_t count) {
  if (count == 0) return;
  std::fprintf(diagnostics_, "http server: %llu requests not shown\n", static_cast<unsigned long long>(count));
  std::fflush(diagnostics_);
}

// emplace keeps an existing entry, so the first handler registered for a path stays.
void HttpServer::AddRoute(const std::string& path, RouteHandler handler) { routes_.emplace(path, std::move(handler)); }

bool HttpServer::Start(std::function<void()> starting, std::function<void(const std::string& error)> failed) {
  // port_ is read as decimal and narrowed to 16 bits before CHttpService opens it.
  const unsigned long port = std::strtoul(port_.c_str(), nullptr, 10);
  return CHttpService::Start(bindAddress_, static_cast<std::uint16_t>(port), std::move(starting), std::move(failed));
}

std::shared_ptr<CHttpConnection> HttpServer::Accepted(tcp::socket socket) {
  return std::make_shared<HttpConnection>(*this, std::move(socket));
}

void HttpServer::OnListening() {
  if (!diagnostics_) return;
  std::fputs("http server listenning...\n", diagnostics_);
  std::fflush(diagnostics_);
}

// For example, "no sn" gives "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nno
// sn\r\n0\r\n\r\n". A 26-byte text has the size "1A".
std::string HttpServer::FormatReply(std::string_view text) {
  char size[16];
  std::snprintf(size, sizeof size, "%zX", text.size());
  std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  reply += size;
  reply += "\r\n";
  reply.append(text);
  reply += "\r\n0\r\n\r\n";
  return reply;
}

bool HttpServer::ParseRequest(std::string_view raw, const HttpLimits& limits, HttpRequest* request) {
  http::request_parser<http::string_body> parser;
  // Eager parsing lets one put consume the head and the body together.
  parser.eager(true);
  parser.header_limit(static_cast<std::uint32_t>(limits.maxHeadBytes));
  parser.body_limit(limits.maxBodyBytes);
  beast::error_code ec;
  std::size_t used = 0;
  // Feeds the remaining bytes until the parser is done. Bytes after the first whole request are
  // ignored.
  while (!parser.is_done() && used < raw.size()) {
    std::size_t n = parser.put(asio::buffer(raw.data() + used, raw.size() - used), ec);
    if (ec) return false;  // need_more included: the request is not whole
    // A put that consumed nothing without an error could not make progress; stopping avoids
    // looping forever.
    if (n == 0) return false;
    used += n;
  }
  if (!parser.is_done()) return false;
  *request = ToRequest(parser.get());
  return true;
}

void HttpServer::SendReply(HttpConnection* conn, std::string text) {
  if (conn) conn->Reply(std::move(text));
}

std::weak_ptr<HttpConnection> HttpServer::Handle(HttpConnection* conn) {
  if (!conn) return {};
  // Valid because every HttpConnection is created by make_shared in Accepted.
  return std::static_pointer_cast<HttpConnection>(conn->shared_from_this());
}

platform::ThreadHome HttpServer::Home(HttpConnection* conn) {
  // Qualified call: the static Home(conn) hides the base class's Home.
  return conn ? conn->Server().CHttpService::Home() : platform::ThreadHome{};
}

void HttpServer::HandleRequest(const HttpRequest& request, HttpConnection* conn, ReplySender reply) {
  // Only requests with a connection must be on the HTTP thread; a request without one may run on
  // any thread.
  if (conn) Owner().Check("HttpServer::HandleRequest");
  // The query string is dropped: "/api/cmd?x=1" is routed as "/api/cmd".
  const std::string uri = request.target.substr(0, request.target.find('?'));
  // Unknown paths share the single counter "other".
  counters_.Request(routes_.count(uri) > 0 || uri == "/api/hello" ? uri : "other");
  // The SN header: exact name, among the first 39 headers; the first one counts.
  const std::string* sn = nullptr;
  for (std::size_t i = 0; i < request.headers.size() && i < kMaxHeaders; ++i) {
    // The name comparison is case-sensitive: a header named "sn" is not the SN.
    if (request.headers[i].first == "SN") {
      sn = &request.headers[i].second;
      break;
    }
  }
  if (sn == nullptr || sn->empty()) return reply(conn, "no sn");

  // The body in GBK, up to its first zero byte; a failed conversion gives "".
  // What does not fit the 260-byte buffer with its terminator is refused.
  const ConvertedText body = ConvertToGbk(request.body);
  // kBodyBuffer is 260, so at most 259 converted bytes pass; a 260-byte body is refused.
  if (body.length > static_cast<std::size_t>(kBodyBuffer - 1)) return reply(conn, "body too long");

  auto route = routes_.find(uri);
  if (route != routes_.end()) {
    RouteHandler handler = route->second;
    handler(context_, uri, body.text, *sn, conn, reply);
    return;
  }
  // A path with no registered route gets one of two fixed texts.
  reply(conn, uri == "/api/hello" ? "welcome to tarnel" : "no this api");
}

}  // namespace velmo
