/*
 * Serves the management port over HTTP/1.1. Each accepted socket becomes an AdminConnection that
 * parses one request at a time, splits its path from its query and gathers the headers the access
 * check reads. It then hands the request to CAdminServer::Dispatch, which matches a route by
 * method and pattern, runs CheckAccess and calls the handler with a reply that posts the answer
 * back through the gate. A stream route turns the connection into a server-sent event stream
 * instead: OpenStream counts it against the total and per-client budgets, CAdminStream queues
 * pushed events under its mutex and posts the connection's flush, and the connection writes them
 * in batches until the client goes. When the client goes, EndStream returns the budget and closes
 * the stream, and OnStopping closes any streams still registered.
 */
#include "admin/AdminServer.h"

#include <algorithm>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <optional>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include <sstream>

namespace velmo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

AdminResponse JsonError(unsigned status, const std::string& text) {
  return AdminResponse{status, "application/json", nlohmann::json{{"error", text}}.dump()};
}

void CAdminStream::Push(const std::string& name, const std::string& data) {
  std::function<void()> flush;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    // The event's text, counted before it is built: a dropped one costs nothing.
    const std::size_t bytes = name.size() + data.size() + 16;  // "event: \ndata: \n\n"
    // Subtracting min(queuedBytes_, maxBytes_) keeps the room from wrapping below zero. With
    // maxBytes_ 1000 and 950 queued, a 60-byte event finds 50 bytes of room and is dropped.
    if (queued_.size() >= maxEvents_ || bytes > maxBytes_ - std::min(queuedBytes_, maxBytes_)) {
      ++dropped_;
      return;
    }
    queued_.push_back("event: " + name + "\ndata: " + data + "\n\n");
    queuedBytes_ += bytes;
    peakBytes_ = std::max(peakBytes_, queuedBytes_);
    // Only the first push since the last Take posts a flush, and none is posted before Attach.
    // Later pushes simply join the queue that flush will take.
    if (flushPosted_ || !flush_) return;
    flushPosted_ = true;
    flush = flush_;
  }
  // A stopped server takes no more flushes; its streams are closed as it ends.
  if (!gate_->Post(std::move(flush))) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused post clears the mark, so a later push tries again instead of waiting forever for a
    // flush that never runs.
    flushPosted_ = false;
  }
}

std::string CAdminStream::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Clearing the mark here lets the next Push post a new flush. The dropped notice goes ahead of
  // the queued events, so the client learns of the gap before it sees what followed.
  flushPosted_ = false;
  std::string text;
  if (dropped_ > 0) {
    text = "event: dropped\ndata: {\"dropped\":" + std::to_string(dropped_) + "}\n\n";
    dropped_ = 0;
  }
  text.reserve(text.size() + queuedBytes_);
  for (auto& e : queued_) text += e;
  queued_.clear();
  queuedBytes_ = 0;
  return text;
}

std::size_t CAdminStream::QueuedBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queuedBytes_;
}

std::size_t CAdminStream::PeakQueuedBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peakBytes_;
}

void CAdminStream::Attach(std::function<void()> flush) {
  std::lock_guard<std::mutex> lock(mutex_);
  flush_ = std::move(flush);
  // While this is set, events pushed by the stream handler before the head is written only queue.
  // The head's write completion calls FlushStream, which takes them.
  flushPosted_ = true;  // the connection flushes once it has written the head
}

void CAdminStream::SetOnClose(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) {
      onClose_ = std::move(fn);
      return;
    }
  }
  // On a stream that is already closed, `fn` runs at once on the caller's thread, outside the
  // lock.
  fn();
}

bool CAdminStream::Closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

void CAdminStream::Close() {
  std::function<void()> onClose;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Close is idempotent. Once it is closed, Push returns early and the flush is gone, so no more
    // writes are posted. onClose runs once, outside the lock.
    if (closed_) return;
    closed_ = true;
    queued_.clear();
    queuedBytes_ = 0;
    flush_ = nullptr;
    onClose = std::move(onClose_);
  }
  if (onClose) onClose();
}

// One client connection: one request at a time, answered whenever its
// handler replies, then the next one is read.
class AdminConnection final : public CHttpConnection {
 public:
  AdminConnection(CAdminServer& server, tcp::socket socket)
      : CHttpConnection(server, std::move(socket)), server_(server), batch_(Stream().get_executor()) {}

 private:
  void OnRequest(Message& message) override {
    // Each request starts unanswered. Answer sets the flag, and later answers to the same request
    // are ignored.
    written_ = false;
    const bool keepAlive = message.keep_alive();
    const unsigned version = message.version();
    AdminRequest request;
    request.method = message.method();
    head_ = request.method == http::verb::head;
    const std::string target(message.target());
    request.path = target.substr(0, target.find('?'));
    // A target longer than its path means a '?' was present. "/x?" gives an empty query, which
    // parses to nothing.
    if (target.size() > request.path.size() && !ParseQuery(target.substr(request.path.size() + 1), &request.query)) {
      return Answer(JsonError(400, "malformed query"), keepAlive, version);
    }
    request.body = std::move(message.body());
    AccessRequest access;
    auto text = [](beast::string_view v) { return std::string_view(v.data(), v.size()); };
    access.host = text(message[http::field::host]);
    access.authorization = text(message[http::field::authorization]);
    access.velmoRequest = text(message["X-Velmo-Request"]);
    // This reflects the method alone. Dispatch adds Action routes, which change state whatever the
    // method.
    access.changesState = request.method != http::verb::get && request.method != http::verb::head;

    // Handlers may reply from any thread: the reply posts to the admin thread and holds only a
    // weak pointer. If the connection has gone by then, the answer is dropped.
    auto reply = [gate = server_.Home().gate, weak = weak_from_this(), keepAlive, version](AdminResponse response) {
      gate->Post([weak, response = std::move(response), keepAlive, version]() mutable {
        auto self = weak.lock();
        if (self) static_cast<AdminConnection*>(self.get())->Answer(std::move(response), keepAlive, version);
      });
    };
    // The strings the access check looks at live in `message` until the next read.
    server_.Dispatch(std::move(request), access, std::move(reply),
                     [this, version](const AdminStreamHandler& handler, AdminRequest req) {
                       // Dispatch calls this before it returns, so `this` is still alive here.
                       StartStream(handler, req, version);
                     });
  }

  std::string FailureAnswer(ReadFailure failure) override {
    // Failure answers always carry their body, are HTTP/1.1 and close the connection.
    head_ = false;
    switch (failure) {
      case ReadFailure::HeadTooLarge: return Serialize(JsonError(431, "request head too large"), false, 11);
      case ReadFailure::BodyTooLong: return Serialize(JsonError(413, "body too long"), false, 11);
      case ReadFailure::BadRequest: break;
    }
    return Serialize(JsonError(400, "bad request"), false, 11);
  }

  // The response becomes an event stream: its head now, then whatever the
  // stream queues, until the client goes (then the connection closes). Past
  // the streams' budget: 503, and the connection closes.
  void StartStream(const AdminStreamHandler& handler, const AdminRequest& request, unsigned version) {
    // With head_ set, Serialize sends a Content-Length of 0 and no body.
    if (head_) return Answer(AdminResponse{200, "text/event-stream", ""}, false, 11);  // no stream for a HEAD
    AdminResponse refusal;
    std::string client = ClientAddress();
    auto events = server_.OpenStream(client, &refusal);
    // A refusal (503) closes the connection, since the connection is not kept alive after it.
    if (!events) return Answer(std::move(refusal), false, version);
    streamClient_ = std::move(client);
    // Marks the request answered, so a stray reply cannot write a second response into the stream.
    written_ = true;
    Hold();
    streamEvents_ = std::move(events);
    streamEvents_->Attach([weak = weak_from_this()] {
      if (auto self = weak.lock()) static_cast<AdminConnection*>(self.get())->FlushSoon();
    });
    // The handler may push right away. Those events wait until the head's write completes.
    handler(request, streamEvents_);
    streamOut_ = "HTTP/1.1 200 OK\r\nServer: Velmo\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                 "Connection: close\r\n\r\n";
    writing_ = true;
    // streamOut_ must stay untouched until the write completes, and writing_ guards that.
    asio::async_write(Stream(), asio::buffer(streamOut_), [self = Self()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->EndStream();
      self->FlushStream();
    });
    // The client sends nothing more: a read ends when it goes.
    Stream().async_read_some(asio::buffer(probe_), [self = Self()](beast::error_code, std::size_t) {
      // Any completion ends the stream, whether data, end of file or an error. The probe bytes are
      // never looked at.
      self->EndStream();
    });
  }

  // Events that come together leave together: the first waits a moment for
  // the others, so a busy fleet costs a write per stream per batch, not per event.
  void FlushSoon() {
    // At most one timer is armed. Events pushed during the kBatchDelay (50 ms) wait ride along
    // with the first.
    if (batchArmed_) return;
    batchArmed_ = true;
    batch_.expires_after(CAdminStream::kBatchDelay);
    // This also runs when the timer is cancelled. FlushStream then finds no stream and returns.
    batch_.async_wait([self = Self()](beast::error_code) {
      self->batchArmed_ = false;
      self->FlushStream();
    });
  }

  void FlushStream() {
    // Only one write is outstanding at a time. Events that arrive during it are taken by the
    // write's completion.
    if (writing_ || !streamEvents_) return;
    streamOut_ = streamEvents_->Take();
    if (streamOut_.empty()) return;
    writing_ = true;
    asio::async_write(Stream(), asio::buffer(streamOut_), [self = Self()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->EndStream();
      self->FlushStream();  // what came meanwhile
    });
  }

  void EndStream() {
    // Both the failed write and the probe read can end the stream. Moving streamEvents_ out first
    // makes the second call return here.
    if (!streamEvents_) return;
    auto events = std::move(streamEvents_);
    // The budget is returned before Close runs the stream's onClose callback.
    server_.StreamEnded(streamClient_);
    events->Close();
    batch_.cancel();
    Close();
  }

  // The client's address as the streams' budget counts it ("" once the
  // socket has no peer); an IPv4 client of a dual-stack listener as IPv4.
  std::string ClientAddress() {
    beast::error_code ec;
    const tcp::endpoint peer = Stream().Tcp().socket().remote_endpoint(ec);
    if (ec) return "";
    const asio::ip::address address = peer.address();
    // A dual-stack listener reports an IPv4 client as ::ffff:a.b.c.d. Unmapping it means the same
    // client counts once in the per-address budget, whichever way it connects.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
  }

  static bool ParseQuery(const std::string& query, std::map<std::string, std::string>* out) {
    std::size_t start = 0;
    // Using <= lets the last pair be read even when no '&' follows it. Empty pairs, as in "a&&b",
    // are skipped.
    while (start <= query.size()) {
      std::size_t end = query.find('&', start);
      if (end == std::string::npos) end = query.size();
      std::string pair = query.substr(start, end - start);
      if (!pair.empty()) {
        auto eq = pair.find('=');
        std::string name, value;
        if (!CAdminServer::PercentDecode(pair.substr(0, eq), &name, true)) return false;
        if (eq != std::string::npos && !CAdminServer::PercentDecode(pair.substr(eq + 1), &value, true)) return false;
        // A name without '=' gets an empty value. emplace keeps the first of a repeated name, so
        // "a=1&a=2" gives a = "1".
        out->emplace(std::move(name), std::move(value));
      }
      start = end + 1;
    }
    return true;
  }

  // The whole response as it goes on the wire.
  std::string Serialize(AdminResponse response, bool keepAlive, unsigned version) const {
    http::response<http::string_body> message(static_cast<http::status>(response.status), version);
    message.set(http::field::server, "Velmo");
    // Content-Type is left out only for a 204 with an empty body.
    if (!response.body.empty() || response.status != 204) {
      message.set(http::field::content_type, response.contentType);
    }
    // Every 401 names the scheme it asks for.
    if (response.status == 401) message.set(http::field::www_authenticate, "Bearer");
    message.set(http::field::cache_control, "no-store");
    // For the console's files and the API alike: no type guessing, nothing
    // loaded from elsewhere, not framed by another site.
    message.set("X-Content-Type-Options", "nosniff");
    message.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
    message.keep_alive(keepAlive);
    message.body() = std::move(response.body);
    message.prepare_payload();
    // A HEAD reports the Content-Length its GET would have: a 120-byte body becomes Content-Length
    // 120 with nothing sent. A 204 gets no length.
    if (head_) {  // the GET's head: its length (where it has one), without the body
      const std::size_t length = message.body().size();
      message.body().clear();
      if (response.status != 204) message.content_length(length);
    }
    std::ostringstream out;
    out << message;
    return out.str();
  }

  // Admin thread: the one answer to the request being handled.
  void Answer(AdminResponse response, bool keepAlive, unsigned version) {
    // Once per request. This covers replies that arrive late or twice, and answers after a stream
    // has started.
    if (written_) return;
    written_ = true;
    Write(Serialize(std::move(response), keepAlive, version), keepAlive);
  }

  std::shared_ptr<AdminConnection> Self() { return std::static_pointer_cast<AdminConnection>(shared_from_this()); }

  CAdminServer& server_;
  bool written_ = false;  // the request being handled has its answer
  bool head_ = false;     // the request being answered is a HEAD
  // An event stream (admin thread).
  std::shared_ptr<CAdminStream> streamEvents_;
  std::string streamClient_;  // its client's address, as counted in the budget
  std::string streamOut_;
  bool writing_ = false;
  // The target of the read that notices the client leaving.
  char probe_[64];
  asio::steady_timer batch_;  // FlushSoon's wait
  bool batchArmed_ = false;
};

CAdminServer::CAdminServer(AdminAccess access, HttpLimits limits, std::string threadName)
    : CHttpService(std::move(threadName), limits), access_(std::move(access)) {}

CAdminServer::~CAdminServer() { Stop(); }

std::shared_ptr<CHttpConnection> CAdminServer::Accepted(tcp::socket socket) {
  return std::make_shared<AdminConnection>(*this, std::move(socket));
}

std::shared_ptr<CAdminStream> CAdminServer::OpenStream(const std::string& client, AdminResponse* refusal) {
  Owner().Check("CAdminServer::OpenStream");
  // The total budget is checked before the per-address one. With maxStreamsPerClient 4, a client's
  // fifth stream gets a 503.
  if (streamsOpen_ >= streamLimits_.maxStreams) {
    *refusal = JsonError(503, "too many event streams");
    return nullptr;
  }
  auto mine = streamsByClient_.find(client);
  if ((mine == streamsByClient_.end() ? 0 : mine->second) >= streamLimits_.maxStreamsPerClient) {
    *refusal = JsonError(503, "too many event streams from this address");
    return nullptr;
  }
  ++streamsByClient_[client];
  ++streamsOpen_;
  auto stream = std::make_shared<CAdminStream>(Home().gate, streamLimits_);
  std::lock_guard<std::mutex> lock(streamsLock_);
  // Streams no longer owned are pruned on each open, so the list does not grow with every stream
  // ever opened.
  std::erase_if(streams_, [](const std::weak_ptr<CAdminStream>& w) { return w.expired(); });
  streams_.push_back(stream);
  return stream;
}

void CAdminServer::StreamEnded(const std::string& client) {
  Owner().Check("CAdminServer::StreamEnded");
  auto mine = streamsByClient_.find(client);
  // An address with no count, or one already at zero, is ignored. Entries at zero are erased, so
  // the map holds only clients with open streams.
  if (mine == streamsByClient_.end()) return;
  if (--mine->second == 0) streamsByClient_.erase(mine);
  --streamsOpen_;
}

std::vector<std::shared_ptr<CAdminStream>> CAdminServer::OpenStreams() const {
  std::vector<std::shared_ptr<CAdminStream>> open;
  std::lock_guard<std::mutex> lock(streamsLock_);
  for (const auto& weak : streams_) {
    auto stream = weak.lock();
    if (stream && !stream->Closed()) open.push_back(std::move(stream));
  }
  return open;
}

// The list is swapped out under the lock and the streams are closed outside it. Their onClose
// callbacks therefore never run while streamsLock_ is held.
void CAdminServer::OnStopping() {
  // Every event stream ends here, so its subscriptions go with it.
  std::vector<std::weak_ptr<CAdminStream>> streams;
  {
    std::lock_guard<std::mutex> lock(streamsLock_);
    streams.swap(streams_);
  }
  for (auto& weak : streams) {
    if (auto stream = weak.lock()) stream->Close();
  }
}

void CAdminServer::AddRoute(http::verb method, const std::string& pattern, AdminHandler handler, RouteAccess access) {
  routes_.push_back(Route{method, pattern, std::move(handler), access, nullptr});
}

void CAdminServer::AddStreamRoute(const std::string& pattern, AdminStreamHandler handler) {
  // Stream routes are always GET and Read. They have no plain handler, so Dispatch must check
  // `stream` before calling `handler`.
  routes_.push_back(Route{http::verb::get, pattern, nullptr, RouteAccess::Read, std::move(handler)});
}

bool CAdminServer::PercentDecode(const std::string& text, std::string* out, bool plusIsSpace) {
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape needs two more characters. "%4" at the end is malformed and fails the decode.
      if (i + 2 >= text.size()) return false;
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // Each hex pair yields one byte. "%2B" gives '+', and only a literal '+' becomes a space
      // when plusIsSpace is set.
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
  }
  return true;
}

bool CAdminServer::MatchPattern(const std::string& pattern, const std::string& path, std::vector<std::string>* params) {
  params->clear();
  std::size_t p = 0, q = 0;
  // Both strings are walked one '/'-led segment at a time and must run out together.
  // "/v1/commands/" therefore does not match "/v1/commands".
  while (p < pattern.size() || q < path.size()) {
    if (p >= pattern.size() || q >= path.size() || pattern[p] != '/' || path[q] != '/') return false;
    std::size_t pe = pattern.find('/', p + 1), qe = path.find('/', q + 1);
    if (pe == std::string::npos) pe = pattern.size();
    if (qe == std::string::npos) qe = path.size();
    const std::string want = pattern.substr(p + 1, pe - p - 1);
    const std::string got = path.substr(q + 1, qe - q - 1);
    // A "{}" takes one non-empty segment, decoded without '+' as space. "/v1/commands/ab%20c"
    // gives the param "ab c".
    if (want == "{}") {
      std::string decoded;
      if (got.empty() || !PercentDecode(got, &decoded)) return false;
      params->push_back(std::move(decoded));
    } else if (want != got) {
      return false;
    }
    p = pe;
    q = qe;
  }
  return true;
}

void CAdminServer::Dispatch(AdminRequest request, const AccessRequest& access, AdminReply reply,
                            const std::function<void(const AdminStreamHandler&, AdminRequest)>& stream) {
  const Route* found = nullptr;
  bool pathKnown = false;
  std::vector<std::string> params;
  for (const Route& r : routes_) {
    // Routes are tried in the order they were added, and the first one that matches both path and
    // method wins. A GET route also answers HEAD.
    if (!MatchPattern(r.pattern, request.path, &params)) continue;
    pathKnown = true;
    if (r.method == request.method || (r.method == http::verb::get && request.method == http::verb::head)) {
      found = &r;
      break;
    }
  }
  Owner().Check("CAdminServer::Dispatch");
  // Requests are counted by route pattern, so a path with params does not add a counter per value.
  counters_.Request(found ? found->pattern : "other");
  AccessRequest checked = access;
  checked.staticFile = found && found->access == RouteAccess::StaticFile;
  checked.open = found && found->access == RouteAccess::Open;
  checked.changesState = access.changesState || (found && found->access == RouteAccess::Action);
  // The access check runs before the 404/405, so unknown paths get no answer other than the access
  // check's without passing it.
  if (auto refusal = CheckAccess(access_, checked)) {
    return reply(AdminResponse{refusal->status, "application/json", refusal->body});
  }
  // A path that matched a route under some other method gets a 405, and a path that matched none
  // gets a 404.
  if (!found) return reply(pathKnown ? JsonError(405, "method not allowed") : JsonError(404, "not found"));
  request.params = std::move(params);
  request.fromCluster = access_.nodesOnly;
  if (found->stream) return stream(found->stream, std::move(request));
  found->handler(request, std::move(reply));
}

}  // namespace velmo
