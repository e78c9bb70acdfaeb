// CHttpService and CHttpConnection: what Velmo's two HTTP servers (the API,
// HttpServer.h; the management port, admin/AdminServer.h) share, on
// Boost.Beast over Asio.
//
//   CHttpService     one named thread ("velmo-http", "velmo-admin") that owns
//                    an io_context; the listener; accepting for ever, without
//                    spinning while the process is out of descriptors; the
//                    connection cap (at the cap, the connection idle longest
//                    makes room; one whose request waits is never closed
//                    for it) and the cap per client address; the TLS
//                    context new connections use, when the port speaks TLS;
//                    and the connections whose request waits for its answer
//   CHttpConnection  one client connection (plain or TLS, CHttpStream): the
//                    TLS handshake, then one request at a time within the
//                    limits (the head within the head time-out, the whole
//                    request within the request time-out, the head and the
//                    body bounded), hands it to its server, writes the answer
//                    as raw bytes in one write, then reads the next request
//                    (keep-alive)
//
// A request is answered whenever its handler says so: the service keeps the
// connection alive until then, never the handler, so a wait for a device
// never owns a connection, and a client that went away costs nothing more.
//
// Thread safety: Start and Stop belong to the owner (not the service's
// thread); BoundPort, LastError, Home, After, Owner, SetTls and Connections
// may be used from any thread; everything else runs on the service's thread
// (checked).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/intrusive/list.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "httpserver/HttpStream.h"
#include "platform/IoThread.h"

namespace velmo {

struct HttpLimits {
  std::size_t maxHeadBytes = 8 * 1024;
  std::size_t maxBodyBytes = 64 * 1024;
  // The whole request (and an idle connection's wait for it), and the
  // writing of an answer.
  std::chrono::milliseconds requestTimeout{15000};
  // The TLS handshake, and a request head from the moment the connection
  // waits for it; 0 or more than requestTimeout: requestTimeout.
  std::chrono::milliseconds headTimeout{0};
  // Open connections; at the cap a new one closes the one idle longest.
  std::size_t maxConnections = 16384;
  // Open connections from one client address; past it a new one is closed
  // at once. 0: no cap (the API: a fleet behind one NAT is one address).
  std::size_t maxPerClient = 0;
};

class CHttpConnection;

class CHttpService {
 public:
  // `threadName` names the service's thread (up to 15 bytes).
  CHttpService(std::string threadName, HttpLimits limits);
  virtual ~CHttpService();  // the derived server calls Stop() in its own destructor
  CHttpService(const CHttpService&) = delete;
  CHttpService& operator=(const CHttpService&) = delete;

  // Starts the service's thread, which runs `starting` (if set), then opens
  // the listener on `address` ("" or "0.0.0.0": every IPv4 interface;
  // "localhost": 127.0.0.1) and `port` (0: any) and accepts. When the
  // listener cannot be opened, `failed` runs there with what failed
  // ("bind: Address already in use"), and the service accepts nothing.
  // Returns false when no thread could be started (nothing runs then).
  bool Start(const std::string& address, std::uint16_t port, std::function<void()> starting = nullptr,
             std::function<void(const std::string& error)> failed = nullptr);
  // Ends the service: the listener and every connection close, requests
  // still waiting are not answered, answers on their way are dropped.
  // Idempotent.
  void Stop();

  // Before Start: the limits for the connections (the defaults otherwise).
  void SetLimits(const HttpLimits& limits) { limits_ = limits; }
  // The port actually bound (0 until the service listens).
  std::uint16_t BoundPort() const { return boundPort_.load(); }
  std::string LastError() const;
  const HttpLimits& Limits() const { return limits_; }
  // The service's thread, as a home for waits that answer there.
  platform::ThreadHome Home() const { return thread_.Home(); }
  const platform::CThreadOwner& Owner() const { return thread_.Owner(); }
  // Any thread: runs `fn` on the service's thread after `delay` (not at all
  // once the service has stopped).
  void After(std::chrono::milliseconds delay, std::function<void()> fn);
  // Service thread: the service is stopping (connections close after their
  // answer instead of reading the next request).
  bool Stopping() const { return stopping_; }
  // Any thread: connections accepted from now on speak TLS with `context`
  // (null: plain TCP); connections already open keep theirs.
  void SetTls(std::shared_ptr<boost::asio::ssl::context> context);
  // Any thread: the connections open now.
  std::size_t Connections() const { return connections_.load(); }

 protected:
  // Service thread: a new connection, counted against the cap.
  virtual std::shared_ptr<CHttpConnection> Accepted(boost::asio::ip::tcp::socket socket) = 0;
  // Service thread: the listener is open.
  virtual void OnListening() {}
  // Service thread: the service is stopping (before its connections close).
  virtual void OnStopping() {}

 private:
  friend class CHttpConnection;
  void Open(const std::string& address, std::uint16_t port, const std::function<void(const std::string&)>& failed);
  void Accept();
  // The connection waits for its answer / has it.
  void Keep(const std::shared_ptr<CHttpConnection>& connection);
  void Release(const std::shared_ptr<CHttpConnection>& connection);
  // Service thread: whether a connection from `client` may be opened now,
  // closing the connection idle longest when the service is at its cap;
  // if so it is counted (Leave uncounts it).
  bool Admit(const boost::asio::ip::address& client);
  // Any thread (a connection may end on another): uncounts one connection.
  void Leave(const boost::asio::ip::address& client);
  // Service thread: the connection waits for a request (it joins the end
  // of the idle list unless it is on it) / has one (it leaves the list).
  void MarkIdle(CHttpConnection& connection);
  void MarkBusy(CHttpConnection& connection);
  std::chrono::milliseconds HeadTimeout() const;
  std::shared_ptr<boost::asio::ssl::context> Tls() const;

  using IdleHook = boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

  HttpLimits limits_;  // set before Start
  std::atomic<std::size_t> connections_{0};  // open connections (each counts itself until it closes)
  mutable std::mutex clientsLock_;
  std::map<boost::asio::ip::address, std::size_t> perClient_;  // guarded by clientsLock_; with maxPerClient only
  std::shared_ptr<boost::asio::ssl::context> tls_;           // guarded by clientsLock_
  // Service thread: the connections waiting for a request, the one idle
  // longest first; a connection leaves it as it closes or gets a request.
  // Before thread_: connections that end with its context unlink themselves.
  struct IdleList;
  std::unique_ptr<IdleList> idle_;
  std::atomic<std::uint16_t> boundPort_{0};
  mutable std::mutex errorLock_;
  std::string lastError_;  // guarded by errorLock_
  platform::CIoThread thread_;  // after the counters above: its context's handlers may hold connections
  // Service thread.
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::optional<boost::asio::steady_timer> backoff_;  // accepting pauses while out of descriptors
  std::unordered_set<std::shared_ptr<CHttpConnection>> pending_;
  boost::asio::ip::address accepting_;  // the client of the connection Accepted is creating
  bool stopping_ = false;
  bool started_ = false;  // owner
  bool stopped_ = false;  // owner
};

class CHttpConnection : public std::enable_shared_from_this<CHttpConnection> {
 public:
  using Message = boost::beast::http::request<boost::beast::http::string_body>;

  // `socket` from a client the service admitted; TLS when the service has
  // a TLS context.
  CHttpConnection(CHttpService& service, boost::asio::ip::tcp::socket socket);
  virtual ~CHttpConnection();
  CHttpConnection(const CHttpConnection&) = delete;
  CHttpConnection& operator=(const CHttpConnection&) = delete;

  // Service thread: the TLS handshake (a client that fails it, plain HTTP
  // included, is closed), then the first request.
  void Start();

 protected:
  enum class ReadFailure { HeadTooLarge, BodyTooLong, BadRequest };

  // Service thread: a whole request. The connection waits (kept by its
  // service) until the answer is written with Write.
  virtual void OnRequest(Message& message) = 0;
  // The answer to a request that did not arrive whole within the limits;
  // the connection closes after it.
  virtual std::string FailureAnswer(ReadFailure failure) = 0;

  // Service thread: writes `bytes` (the whole answer), then reads the next
  // request when `keepAlive`, or closes.
  void Write(std::string bytes, bool keepAlive);
  // Service thread: closes the connection (unanswered).
  void Close();
  // Service thread: the connection no longer reads requests; it stays open
  // and kept by the service until Close (an event stream).
  void Hold() { stream_.Tcp().expires_never(); }

  CHttpService& Service() const { return service_; }
  CHttpStream& Stream() { return stream_; }

 private:
  friend class CHttpService;
  void ReadRequest();
  void OnHead(const boost::system::error_code& ec);
  void OnRead(const boost::system::error_code& ec);

  CHttpService& service_;
  const boost::asio::ip::address client_;  // the peer's address, as counted by the service
  bool counted_ = true;                    // until Close or the destructor uncounts it
  CHttpService::IdleHook idleHook_;        // service thread: on the service's idle list
  std::chrono::steady_clock::time_point requestDeadline_;
  CHttpStream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::string out_;  // the answer being written
};

}  // namespace velmo
