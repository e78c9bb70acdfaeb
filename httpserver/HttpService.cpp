/*
 * Accepts TCP, optionally TLS, connections on a thread of their own and caps them, both per client
 * address and in total. At the total cap, the connection idle longest is evicted, taken from an
 * intrusive idle list. Each CHttpConnection reads a head and then a body under time-outs and hands
 * the message to the subclass's OnRequest. While the request is answered it is held in pending_.
 * After its reply is written it goes back to reading. connections_, perClient_ (under
 * clientsLock_) and the idle list are shared by Admit, Leave and the connections. Start queues
 * Open on the thread. Stop queues the closing of the acceptor ahead of the thread's own stop.
 */
#include "httpserver/HttpService.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>

namespace velmo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// True when a read ended because the client went, stayed silent past the
// time-out, or the service stopped: the connection just closes, unanswered.
bool ClientGone(const boost::system::error_code& ec) {
  // These errors close the connection without any reply.
  return ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Errors that mean the process lacks descriptors, buffers or memory; Accept retries after a pause
// instead of failing.
bool OutOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE;
}

}  // namespace

// Links connections through their own idleHook_. MarkBusy can therefore unlink one without
// searching the list. MarkIdle pushes to the back, so the front is the one idle longest.
struct CHttpService::IdleList {
  boost::intrusive::list<CHttpConnection,
                         boost::intrusive::member_hook<CHttpConnection, IdleHook, &CHttpConnection::idleHook_>,
                         boost::intrusive::constant_time_size<false>>
      list;
};

CHttpService::CHttpService(std::string threadName, HttpLimits limits)
    : limits_(limits), idle_(std::make_unique<IdleList>()), thread_(std::move(threadName)) {}

// pending_ and the sockets it keeps belong to the thread's I/O context, so they are released here
// after Stop and before the members go.
CHttpService::~CHttpService() {
  Stop();
  // The thread has ended: what it left goes now, while its context stands.
  pending_.clear();
  acceptor_.reset();
  backoff_.reset();
}

std::string CHttpService::LastError() const {
  std::lock_guard<std::mutex> lock(errorLock_);
  return lastError_;
}

bool CHttpService::Start(const std::string& address, std::uint16_t port, std::function<void()> starting,
                         std::function<void(const std::string& error)> failed) {
  // A second Start starts nothing; it reports whether the service has not been stopped.
  if (started_) return !stopped_;
  started_ = true;
  if (!thread_.Start()) {
    std::lock_guard<std::mutex> lock(errorLock_);
    lastError_ = "no thread could be started for it";
    return false;
  }
  // Start returns true once the thread runs. A bind failure is only reported later, on that
  // thread, through `failed` and LastError.
  asio::post(thread_.Context(), [this, address, port, starting = std::move(starting), failed = std::move(failed)] {
    if (starting) starting();
    Open(address, port, failed);
  });
  return true;
}

void CHttpService::Open(const std::string& address, std::uint16_t port,
                        const std::function<void(const std::string&)>& failed) {
  thread_.Owner().Check("CHttpService::Open");
  std::string error;
  boost::system::error_code ec;
  const std::string host = address.empty() ? "0.0.0.0" : address == "localhost" ? "127.0.0.1" : address;
  const asio::ip::address ip = asio::ip::make_address(host, ec);
  acceptor_.emplace(thread_.Context());
  if (ec) {
    error = "address " + address + ": " + ec.message();
  } else {
    const tcp::endpoint endpoint(ip, port);
    acceptor_->open(endpoint.protocol(), ec);
    if (ec) error = "socket: " + ec.message();
    if (error.empty()) {
      // reuse_address lets a restarted server bind the port while old connections still linger on
      // it.
      acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
      acceptor_->bind(endpoint, ec);
      if (ec) error = "bind: " + ec.message();
    }
    if (error.empty()) {
      acceptor_->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) error = "listen: " + ec.message();
    }
  }
  if (!error.empty()) {
    acceptor_.reset();
    {
      std::lock_guard<std::mutex> lock(errorLock_);
      lastError_ = error;
    }
    if (failed) failed(error);
    return;
  }
  // The port actually bound, which is chosen by the system when port 0 is asked for.
  boundPort_ = acceptor_->local_endpoint().port();
  backoff_.emplace(thread_.Context());
  OnListening();
  Accept();
}

void CHttpService::Accept() {
  acceptor_->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    // Closing the acceptor in Stop aborts the pending accept; the loop ends here.
    if (ec == asio::error::operation_aborted || stopping_) return;
    if (OutOfDescriptors(ec)) {
      // The waiting client stays in the backlog; try again shortly instead of spinning.
      backoff_->expires_after(std::chrono::milliseconds(100));
      backoff_->async_wait([this](const boost::system::error_code& e) {
        if (!e && !stopping_) Accept();
      });
      return;
    }
    if (!ec) {
      const tcp::endpoint peer = socket.remote_endpoint(ec);
      // remote_endpoint fails when the peer has already reset. Such a socket, like one over a cap,
      // is closed without a connection object.
      if (ec || !Admit(peer.address())) {
        socket.close(ec);  // gone already, or over a cap: closed at once
      } else {
        socket.set_option(tcp::no_delay(true), ec);
        // Read by the CHttpConnection constructor as its client_, so it must be set before
        // Accepted.
        accepting_ = peer.address();
        Accepted(std::move(socket))->Start();
      }
    }
    Accept();  // a peer that gave up before we took it does not end the service
  });
}

void CHttpService::Stop() {
  if (!started_ || stopped_) return;
  // Set at once, so a second Stop returns early.
  stopped_ = true;
  // Runs before the thread stops (the thread's stop is queued after it).
  asio::post(thread_.Context(), [this] {
    stopping_ = true;
    boost::system::error_code ignored;
    if (acceptor_) acceptor_->close(ignored);
    if (backoff_) backoff_->cancel();
    OnStopping();
  });
  thread_.Stop();
}

// Posts through the thread's gate. The timer keeps itself alive through its own capture, and `fn`
// does not run when the wait ends with an error.
void CHttpService::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  thread_.Gate()->Post([this, delay, fn = std::move(fn)] {
    auto timer = std::make_shared<asio::steady_timer>(thread_.Context(), delay);
    timer->async_wait([timer, fn](const boost::system::error_code& ec) {
      if (!ec) fn();
    });
  });
}

bool CHttpService::Admit(const asio::ip::address& client) {
  thread_.Owner().Check("CHttpService::Admit");
  {
    std::lock_guard<std::mutex> lock(clientsLock_);
    // The per-client cap is checked first, so a refused client never evicts anyone.
    if (limits_.maxPerClient > 0 && perClient_[client] >= limits_.maxPerClient) return false;
  }
  // For example, with maxConnections 2 and both connections answering requests, the list is empty
  // and the newcomer is refused.
  if (connections_.load() >= limits_.maxConnections) {
    // Room is made by the connection that has waited longest for a request;
    // one whose request is being answered is never on the list.
    if (idle_->list.empty()) return false;
    CHttpConnection& idlest = idle_->list.front();
    idle_->list.pop_front();
    idlest.Close();
  }
  ++connections_;
  if (limits_.maxPerClient > 0) {
    std::lock_guard<std::mutex> lock(clientsLock_);
    ++perClient_[client];
  }
  return true;
}

void CHttpService::Leave(const asio::ip::address& client) {
  --connections_;
  if (limits_.maxPerClient == 0) return;
  std::lock_guard<std::mutex> lock(clientsLock_);
  auto it = perClient_.find(client);
  // Entries are erased at zero, so the map only holds clients with connections open.
  if (it != perClient_.end() && --it->second == 0) perClient_.erase(it);
}

void CHttpService::MarkIdle(CHttpConnection& connection) {
  // The check keeps a connection from being pushed twice; a second push would move it to the back.
  if (!connection.idleHook_.is_linked()) idle_->list.push_back(connection);
}

void CHttpService::MarkBusy(CHttpConnection& connection) { connection.idleHook_.unlink(); }

std::chrono::milliseconds CHttpService::HeadTimeout() const {
  const auto head = limits_.headTimeout;
  // With a 5 s head time-out and a 30 s request time-out, the head gets 5 s. With a head time-out
  // of 0, or one of 30 s or more, it gets 30 s.
  return head.count() > 0 && head < limits_.requestTimeout ? head : limits_.requestTimeout;
}

void CHttpService::SetTls(std::shared_ptr<asio::ssl::context> context) {
  // tls_ shares clientsLock_ with the per-client map.
  std::lock_guard<std::mutex> lock(clientsLock_);
  tls_ = std::move(context);
}

std::shared_ptr<asio::ssl::context> CHttpService::Tls() const {
  std::lock_guard<std::mutex> lock(clientsLock_);
  return tls_;
}

// Reads hold the connection through their handlers; while the request is answered, only this set
// does.
void CHttpService::Keep(const std::shared_ptr<CHttpConnection>& connection) { pending_.insert(connection); }

void CHttpService::Release(const std::shared_ptr<CHttpConnection>& connection) { pending_.erase(connection); }

CHttpConnection::CHttpConnection(CHttpService& service, tcp::socket socket)
    : service_(service), client_(service.accepting_), stream_(std::move(socket), service.Tls()) {}

CHttpConnection::~CHttpConnection() {
  if (counted_) service_.Leave(client_);
}

void CHttpConnection::Start() {
  // Marked idle before the TLS handshake, so a connection still handshaking can be evicted at the
  // cap.
  service_.MarkIdle(*this);  // a handshake not yet done is idle too
  if (!stream_.Tls()) return ReadRequest();
  // The handshake gets the head time-out.
  stream_.Tcp().expires_after(service_.HeadTimeout());
  stream_.TlsLayer()->async_handshake(asio::ssl::stream_base::server,
                                      [self = shared_from_this()](const boost::system::error_code& ec) {
                                        if (ec) return self->Close();  // plain HTTP, a bad client, a time-out
                                        self->ReadRequest();
                                      });
}

void CHttpConnection::ReadRequest() {
  service_.MarkIdle(*this);
  // A fresh parser per request, with the limits set again each time.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(service_.limits_.maxHeadBytes));
  parser_->body_limit(service_.limits_.maxBodyBytes);
  // The deadline counts from the start of the read. With 30 s and a head that takes 2 s, OnHead
  // leaves the body 28 s.
  requestDeadline_ = std::chrono::steady_clock::now() + service_.limits_.requestTimeout;
  stream_.Tcp().expires_after(service_.HeadTimeout());
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHead(ec); });
}

void CHttpConnection::OnHead(const boost::system::error_code& ec) {
  // A parser already done after the head means a request without a body.
  if (ec || parser_->is_done()) return OnRead(ec);
  // The body, within what is left of the request time-out.
  stream_.Tcp().expires_at(requestDeadline_);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code e, std::size_t) { self->OnRead(e); });
}

void CHttpConnection::OnRead(const boost::system::error_code& ec) {
  service_.thread_.Owner().Check("CHttpConnection::OnRead");
  service_.MarkBusy(*this);
  // Size-limit failures get a one-line answer, and the connection closes after it.
  if (ec == http::error::header_limit) return Write(FailureAnswer(ReadFailure::HeadTooLarge), false);
  if (ec == http::error::body_limit) return Write(FailureAnswer(ReadFailure::BodyTooLong), false);
  if (ClientGone(ec)) return Close();
  if (ec) return Write(FailureAnswer(ReadFailure::BadRequest), false);
  stream_.Tcp().expires_never();  // the handler may wait for a device; the answer restarts the clock
  // Keeps the connection alive while OnRequest's handler waits for an answer.
  service_.Keep(shared_from_this());
  OnRequest(parser_->get());
}

void CHttpConnection::Write(std::string bytes, bool keepAlive) {
  // out_ must outlive the asynchronous write, which reads from it.
  out_ = std::move(bytes);
  stream_.Tcp().expires_after(service_.limits_.requestTimeout);
  asio::async_write(stream_, asio::buffer(out_),
                    [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                      // Drops the pending hold; `self` keeps the connection alive through the rest
                      // of this handler.
                      self->service_.Release(self);
                      if (ec || !keepAlive || self->service_.Stopping()) return self->Close();
                      self->ReadRequest();
                    });
}

void CHttpConnection::Close() {
  // Unlinked so that a closed connection is never picked again for eviction.
  service_.MarkBusy(*this);
  beast::error_code ignored;
  stream_.Tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.Tcp().close();
  // Cleared so the destructor does not call Leave a second time.
  if (counted_) {
    counted_ = false;
    service_.Leave(client_);
  }
  service_.Release(shared_from_this());
}

}  // namespace velmo
