// CAdminServer: the management port's HTTP server, on its own thread
// "velmo-admin" (CHttpService, shared with the API). Unlike the designed API
// it speaks ordinary HTTP/1.1: status codes, Content-Type, Content-Length,
// keep-alive. Routes are a method and a path pattern whose "{}" segments
// match one percent-decoded segment each.
//
// No handler blocks: one that waits for a device hands it to the device
// reach with the admin thread as its home, keeps its AdminReply and calls it
// later (once, from any thread). Every request passes the access check of
// AdminAccess.h first. Hostile clients: the head and body have size limits,
// a head must arrive within the head time-out and the whole request within
// the request time-out, and the number of connections is capped, in all and
// per client address. Event streams have a budget of their own (in all and
// per client address), well inside the connection cap, so a port full of
// streams still answers requests; each stream's queue is bounded in events
// and in bytes. With a TLS context (CHttpService::SetTls) the port speaks
// HTTPS only, event streams included.
//
// Thread safety: AddRoute, AddStreamRoute and SetStreamLimits before Start;
// Start and Stop on the owner's thread; BoundPort, Home, After, Counters and
// OpenStreams from any thread;
// handlers on the admin thread (checked); an AdminReply from any thread.
#pragma once

#include <boost/beast/http/verb.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "admin/AdminAccess.h"
#include "admin/StreamLimits.h"
#include "httpserver/HttpCounters.h"
#include "httpserver/HttpService.h"
#include "platform/ExecutorGate.h"

namespace velmo {

struct AdminRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string path;                           // before "?", as sent
  std::map<std::string, std::string> query;   // decoded; the first of a repeated name counts
  std::vector<std::string> params;            // the decoded "{}" segments, in order
  std::string body;
  bool fromCluster = false;                   // sent by another node, on the cluster port
};

struct AdminResponse {
  unsigned status = 200;
  std::string contentType = "application/json";
  std::string body;
};

// What a route asks of the access check (AdminAccess.h).
enum class RouteAccess {
  Read,        // reads the server's own state: a GET needs no X-Velmo-Request
  Action,      // changes state or asks a device something, whatever the method
  StaticFile,  // the console's own files: served without the token
  Open,        // served to anyone, without the token or a loopback Host (the health check)
};

// Answers a request; call it once, from any thread.
using AdminReply = std::function<void(AdminResponse)>;
using AdminHandler = std::function<void(const AdminRequest&, AdminReply)>;

// A stream of server-sent events to one client. Events wait in a bounded
// queue until the socket takes them: a slow client never slows the thread
// that pushes; past the bound its events are dropped, counted, and it is told
// so by an "event: dropped" with {"dropped": n} when it catches up. The queue
// is bounded in events and in bytes (the text of the queued events), so a
// client that never reads costs at most maxQueuedBytes however long the
// events are.
// Thread safety: Push, SetOnClose, Closed, QueuedBytes and PeakQueuedBytes
// from any thread.
class CAdminStream {
 public:
  // How long the first of a batch of events waits for the others.
  static constexpr std::chrono::milliseconds kBatchDelay{50};

  // `limits`: only its queue bounds are used here.
  explicit CAdminStream(platform::GatePtr gate, const AdminStreamLimits& limits = {})
      : gate_(std::move(gate)), maxEvents_(limits.maxQueuedEvents), maxBytes_(limits.maxQueuedBytes) {}
  // Queues "event: NAME\ndata: DATA\n\n" (DATA on one line).
  void Push(const std::string& name, const std::string& data);
  // `fn` runs once when the client has gone (at once if it already has).
  void SetOnClose(std::function<void()> fn);
  bool Closed() const;
  // The bytes queued now, and the most that were ever queued at once.
  std::size_t QueuedBytes() const;
  std::size_t PeakQueuedBytes() const;
  // The connection's side (admin thread): what waits, as one block of text
  // ("" when nothing), a "dropped" event first if events were dropped.
  std::string Take();

 private:
  friend class AdminConnection;
  friend class CAdminServer;
  void Attach(std::function<void()> flush);  // the connection's flush, posted on Push
  void Close();

  const platform::GatePtr gate_;
  const std::size_t maxEvents_;
  const std::size_t maxBytes_;
  mutable std::mutex mutex_;
  std::vector<std::string> queued_;  // guarded by mutex_
  std::size_t queuedBytes_ = 0;      // guarded by mutex_: the sizes of queued_
  std::size_t peakBytes_ = 0;        // guarded by mutex_
  std::size_t dropped_ = 0;          // guarded by mutex_
  bool flushPosted_ = false;         // guarded by mutex_
  bool closed_ = false;              // guarded by mutex_
  std::function<void()> flush_;      // guarded by mutex_
  std::function<void()> onClose_;    // guarded by mutex_
};
using AdminStreamHandler = std::function<void(const AdminRequest&, std::shared_ptr<CAdminStream>)>;

// The API's limits, with fewer connections: operators and integrators, not a
// fleet. No client address may take more than 64 of them, so an operator
// from another address always gets in; a head must come whole within 10 s
// (a client that opens connections and dawdles holds each for 10 s, not 15).
inline HttpLimits AdminLimits() {
  HttpLimits limits;
  limits.maxConnections = 1024;
  limits.maxPerClient = 64;
  limits.headTimeout = std::chrono::milliseconds(10000);
  limits.maxBodyBytes = 640 * 1024;  // a bulk command's 10 000 SNs
  return limits;
}

class CAdminServer final : public CHttpService {
 public:
  // `threadName`: the server's thread ("velmo-admin"; the cluster port's is "velmo-node").
  explicit CAdminServer(AdminAccess access, HttpLimits limits = AdminLimits(), std::string threadName = "velmo-admin");
  ~CAdminServer() override;  // Stop()

  // `access`: what the access check asks of the request (Read: a GET needs
  // no X-Velmo-Request, a POST, PUT or DELETE does).
  void AddRoute(boost::beast::http::verb method, const std::string& pattern, AdminHandler handler,
                RouteAccess access = RouteAccess::Read);
  // A GET route answered with a text/event-stream that stays open. Past the
  // budget (SetStreamLimits) it is answered 503 instead.
  void AddStreamRoute(const std::string& pattern, AdminStreamHandler handler);
  // Before Start: the event streams' budget (the defaults otherwise).
  void SetStreamLimits(const AdminStreamLimits& limits) { streamLimits_ = limits; }
  const AdminStreamLimits& StreamLimits() const { return streamLimits_; }
  // The event streams open now.
  std::vector<std::shared_ptr<CAdminStream>> OpenStreams() const;

  // Start (CHttpService::Start) listens on the address and port given there
  // and serves until Stop(): event streams end as it stops.

  // The requests asked, by route pattern ("other" for unknown paths).
  const CHttpCounters& Counters() const { return counters_; }

  // Splits `target` and matches it against the routes; for tests.
  static bool MatchPattern(const std::string& pattern, const std::string& path, std::vector<std::string>* params);
  // "%41b" -> "Ab"; false for a malformed escape.
  static bool PercentDecode(const std::string& text, std::string* out, bool plusIsSpace = false);

 private:
  friend class AdminConnection;
  struct Route {
    boost::beast::http::verb method;
    std::string pattern;
    AdminHandler handler;
    RouteAccess access;
    AdminStreamHandler stream;  // set for a stream route
  };
  std::shared_ptr<CHttpConnection> Accepted(boost::asio::ip::tcp::socket socket) override;
  void OnStopping() override;
  // Admin thread: a stream for a client at `client` (its address), counted
  // against the budget; null with `refusal` set (503) when the budget is spent.
  std::shared_ptr<CAdminStream> OpenStream(const std::string& client, AdminResponse* refusal);
  // Admin thread: the stream OpenStream gave for `client` has ended.
  void StreamEnded(const std::string& client);
  // Routes `request` (filled but for params) and answers through `reply`;
  // a stream route is handed to `stream` instead.
  void Dispatch(AdminRequest request, const AccessRequest& access, AdminReply reply,
                const std::function<void(const AdminStreamHandler&, AdminRequest)>& stream);

  const AdminAccess access_;
  std::vector<Route> routes_;  // set before Start
  CHttpCounters counters_;
  AdminStreamLimits streamLimits_;  // set before Start
  // Admin thread: the open streams by client address (the budget).
  std::size_t streamsOpen_ = 0;
  std::map<std::string, std::size_t> streamsByClient_;
  mutable std::mutex streamsLock_;
  std::vector<std::weak_ptr<CAdminStream>> streams_;  // guarded by streamsLock_: closed as the server stops
};

// {"error": text} with `status`.
AdminResponse JsonError(unsigned status, const std::string& text);

}  // namespace velmo
