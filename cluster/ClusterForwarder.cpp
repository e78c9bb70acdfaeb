#include "cluster/ClusterForwarder.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "cluster/ClusterTls.h"
#include "platform/LogText.h"

namespace velmo {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kMaxResponseBody = 64 * 1024 * 1024;

}  // namespace

// One connection to another node's cluster port: TLS over TCP, with the
// client context it was made with (kept while the connection lives: a
// reload does not pull it away). Forwarder thread.
struct NodeStream {
  NodeStream(asio::io_context& io, std::shared_ptr<ssl::context> tls)
      : context(std::move(tls)), stream(io, *context) {}
  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream); }

  std::shared_ptr<ssl::context> context;
  beast::ssl_stream<beast::tcp_stream> stream;
};

// Kept-alive connections to the other nodes, and the requests in flight to
// each, by node: its id and address together, so a connection whose peer
// proved one id is never used for another. Forwarder thread.
struct CClusterForwarder::Pool {
  struct Idle {
    std::shared_ptr<NodeStream> stream;
    Clock::time_point since;
  };
  struct Node {
    std::vector<Idle> idle;
    std::size_t active = 0;  // requests on a connection now
    std::set<Exchange*> running;  // those requests (each alive while it runs)
    std::deque<std::shared_ptr<Exchange>> waiting;  // for one of the kMaxActive
  };
  // Below the cluster port's wait for a request head (10 s), so an idle
  // connection is seldom one the other node has just closed.
  static constexpr milliseconds kMaxIdleAge{8000};
  static constexpr std::size_t kMaxIdlePerNode = 48;
  // Requests in flight to one node, below its cluster port's cap on
  // connections from one address (64): beyond it they wait here, within
  // their own bound.
  static constexpr std::size_t kMaxActive = 48;

  static std::string Key(const NodeRecord& node) { return node.id + '\n' + node.address; }

  std::shared_ptr<NodeStream> Take(const std::string& key) {
    auto& list = nodes[key].idle;
    while (!list.empty()) {
      Idle last = std::move(list.back());
      list.pop_back();
      if (Clock::now() - last.since < kMaxIdleAge) return last.stream;
    }
    return nullptr;
  }
  void Give(const std::string& key, std::shared_ptr<NodeStream> stream) {
    auto& list = nodes[key].idle;
    if (list.size() < kMaxIdlePerNode) list.push_back(Idle{std::move(stream), Clock::now()});
  }
  // After a request on a connection to the node timed out: it may be gone
  // without a word, so its idle connections are not trusted either.
  void Forget(const std::string& key) { nodes[key].idle.clear(); }
  // The node was marked not answering: every request to it, running or
  // waiting, ends now as "not answered", and its idle connections go.
  void Abandon(const std::string& key);

  std::map<std::string, Node> nodes;
};

// One request and its response. A new connection first completes the TLS
// handshake and proves that its peer is the node the registry names (its
// certificate signed by the fleet's CA and naming the node's id); until
// then no byte of the request is written. A kept-alive connection that
// turns out to be closed before any byte of the response came is replaced
// once by a new one: the other node closes an idle connection only between
// requests, so it has not seen the request on it. A new connection closed
// before any byte of the response came did not deliver the request either
// (the other node refused it, or stopped).
class CClusterForwarder::Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(asio::io_context& io, std::shared_ptr<Pool> pool, NodeRecord node, std::shared_ptr<ssl::context> tls,
           http::request<http::string_body> request, Clock::time_point deadline, milliseconds connectTimeout,
           AnswerDone done)
      : io_(io),
        pool_(std::move(pool)),
        node_(std::move(node)),
        key_(Pool::Key(node_)),
        tls_(std::move(tls)),
        request_(std::move(request)),
        deadline_(deadline),
        connectTimeout_(connectTimeout),
        done_(std::move(done)),
        queueTimer_(io) {}

  void Start() {
    Pool::Node& node = pool_->nodes[key_];
    if (node.active >= Pool::kMaxActive) {
      // Waits for a slot, but not past its bound.
      node.waiting.push_back(shared_from_this());
      queueTimer_.expires_at(deadline_);
      queueTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (auto self = weak.lock(); self && !ec && !self->active_) {
          self->answer_.timedOut = true;
          self->Finish();
        }
      });
      return;
    }
    Begin();
  }

  // Ends this request now as "not answered" (its node is marked not
  // answering): a waiting one at once, a running one once its pending
  // operation has seen the connection closed.
  void Abandon() {
    if (!done_ || abandoned_) return;
    abandoned_ = true;
    answer_.notAnswered = true;
    if (!active_) {
      queueTimer_.cancel();
      return Finish();
    }
    beast::error_code ignored;
    if (stream_) stream_->Tcp().socket().close(ignored);
    if (resolver_) resolver_->cancel();
  }

 private:
  void Begin() {
    active_ = true;
    ++pool_->nodes[key_].active;
    pool_->nodes[key_].running.insert(this);
    stream_ = pool_->Take(key_);
    reused_ = stream_ != nullptr;
    if (stream_) return Write();
    Connect();
  }

  void Connect() {
    std::string host;
    std::uint16_t port = 0;
    if (!tls_ || !ParseHostPort(node_.address, &host, &port)) return Finish();
    stream_ = std::make_shared<NodeStream>(io_, tls_);
    // The connection and the handshake together.
    stream_->Tcp().expires_at(std::min(deadline_, Clock::now() + connectTimeout_));
    boost::system::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(host, ec);
    if (!ec) {
      stream_->Tcp().async_connect(tcp::endpoint(ip, port),
                                   [self = shared_from_this()](beast::error_code e) { self->OnConnect(e); });
      return;
    }
    resolver_ = std::make_unique<tcp::resolver>(io_);
    resolver_->async_resolve(host, std::to_string(port),
                             [self = shared_from_this()](beast::error_code e, tcp::resolver::results_type results) {
                               if (e || self->abandoned_) return self->Finish();
                               self->stream_->Tcp().async_connect(
                                   results, [self](beast::error_code e2, const tcp::endpoint&) { self->OnConnect(e2); });
                             });
  }

  void OnConnect(beast::error_code ec) {
    if (abandoned_) return Finish();
    if (ec) {
      answer_.timedOut = ec == beast::error::timeout;
      return Finish();
    }
    stream_->Tcp().socket().set_option(tcp::no_delay(true), ec);
    stream_->stream.async_handshake(ssl::stream_base::client,
                                    [self = shared_from_this()](beast::error_code e) { self->OnHandshake(e); });
  }

  void OnHandshake(beast::error_code ec) {
    SSL* native = stream_->stream.native_handle();
    const bool chainRefused = SSL_get_verify_result(native) != X509_V_OK;
    ERR_clear_error();
    if (abandoned_) return Finish();
    if (ec) {
      answer_.timedOut = ec == beast::error::timeout;
      // A certificate the CA did not sign fails here; a peer that refused
      // this node's certificate, or speaks no TLS, is one that cannot be used.
      answer_.authFailed = chainRefused;
      answer_.handshakeRefused = !chainRefused && ec.category() == asio::error::get_ssl_category();
      return Finish();
    }
    if (!PeerNamesNode(native, node_.id)) {
      answer_.authFailed = true;
      return Finish();
    }
    Write();
  }

  void Write() {
    stream_->Tcp().expires_at(deadline_);
    http::async_write(stream_->stream, request_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
  }

  void OnWrite(beast::error_code ec) {
    if (abandoned_) return Finish();
    if (ec) {
      answer_.timedOut = ec == beast::error::timeout;
      if (ec == beast::error::timeout) pool_->Forget(key_);
      return reused_ && ec != beast::error::timeout ? Retry() : Finish();
    }
    answer_.sent = true;
    parser_.emplace();
    parser_->body_limit(kMaxResponseBody);
    if (request_.method() == http::verb::head) parser_->skip(true);
    http::async_read(stream_->stream, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code e, std::size_t) { self->OnRead(e); });
  }

  void OnRead(beast::error_code ec) {
    if (ec && abandoned_) return Finish();
    if (ec) {
      answer_.timedOut = ec == beast::error::timeout;
      const bool closedBefore = (ec == http::error::end_of_stream || ec == asio::error::eof ||
                                 ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
                                 ec == ssl::error::stream_truncated) &&
                                !parser_->got_some() && buffer_.size() == 0;
      if (closedBefore && reused_) return Retry();
      if (closedBefore) answer_.sent = false;  // refused unread: nothing was delivered
      if (ec == beast::error::timeout) pool_->Forget(key_);
      return Finish();
    }
    auto& response = parser_->get();
    answer_.answered = true;
    answer_.notAnswered = false;
    answer_.status = response.result_int();
    answer_.contentType = std::string(response[http::field::content_type]);
    answer_.body = std::move(response.body());
    if (response.keep_alive()) {
      stream_->Tcp().expires_never();
      pool_->Give(key_, std::move(stream_));
    }
    Finish();
  }

  void Retry() {
    reused_ = false;
    answer_ = NodeAnswer{};
    buffer_.clear();
    stream_.reset();
    Connect();
  }

  void Finish() {
    if (stream_) {
      beast::error_code ignored;
      stream_->Tcp().socket().close(ignored);
    }
    if (active_) {
      active_ = false;
      Pool::Node& node = pool_->nodes[key_];
      --node.active;
      node.running.erase(this);
      // The next request waiting for this node, if its bound has not passed.
      while (!node.waiting.empty()) {
        std::shared_ptr<Exchange> next = std::move(node.waiting.front());
        node.waiting.pop_front();
        if (next->done_ && !next->active_ && Clock::now() < next->deadline_) {
          next->queueTimer_.cancel();
          next->Begin();
          break;
        }
      }
    } else {
      std::erase(pool_->nodes[key_].waiting, shared_from_this());
    }
    if (done_) {
      AnswerDone done = std::move(done_);
      done_ = nullptr;
      done(answer_);
    }
  }

  asio::io_context& io_;
  std::shared_ptr<Pool> pool_;
  const NodeRecord node_;
  const std::string key_;  // the pool's key for node_
  const std::shared_ptr<ssl::context> tls_;
  http::request<http::string_body> request_;
  const Clock::time_point deadline_;
  const milliseconds connectTimeout_;
  AnswerDone done_;
  asio::steady_timer queueTimer_;
  std::shared_ptr<NodeStream> stream_;
  std::unique_ptr<tcp::resolver> resolver_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::string_body>> parser_;
  bool reused_ = false;
  bool active_ = false;  // holds one of its node's slots
  bool abandoned_ = false;
  NodeAnswer answer_;
};

void CClusterForwarder::Pool::Abandon(const std::string& key) {
  auto found = nodes.find(key);
  if (found == nodes.end()) return;
  found->second.idle.clear();
  std::vector<std::shared_ptr<Exchange>> all(found->second.waiting.begin(), found->second.waiting.end());
  for (Exchange* e : found->second.running) all.push_back(e->shared_from_this());
  for (const auto& e : all) e->Abandon();
}

// The health check's timer.
struct CClusterForwarder::HealthTimer {
  explicit HealthTimer(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
};

CClusterForwarder::CClusterForwarder(const ClusterConfig& config, CClusterRegistry& registry,
                                     std::shared_ptr<const CClusterTls> tls, std::function<void(std::string_view)> log)
    : config_(config), registry_(registry), tls_(std::move(tls)), log_(std::move(log)),
      pool_(std::make_shared<Pool>()), health_(config.timing.healthInterval, log_) {}

CClusterForwarder::~CClusterForwarder() { Stop(); }

void CClusterForwarder::Start() {
  if (!io_.Start()) return;
  asio::post(io_.Context(), [this] {
    healthTimer_ = std::make_shared<HealthTimer>(io_.Context());
    CheckHealth();
  });
}

void CClusterForwarder::CheckHealth() {
  io_.Owner().Check("CClusterForwarder::CheckHealth");
  const std::vector<NodeRecord> known = registry_.KnownNodes();  // at most kMaxKnownNodes
  health_.Keep(known);
  for (const NodeRecord& node : known) CheckNode(node);
  healthTimer_->timer.expires_after(config_.timing.healthInterval);
  healthTimer_->timer.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) CheckHealth();
  });
}

void CClusterForwarder::CheckNode(const NodeRecord& node) {
  if (!health_.Begin(node, Clock::now())) return;
  Call(node, http::verb::get, "/v1/health", "", config_.timing.healthTimeout, [this, node](const NodeAnswer& a) {
    const CNodeHealth::Outcome outcome = a.answered   ? CNodeHealth::Outcome::Answered
                                         : a.timedOut ? CNodeHealth::Outcome::TimedOut
                                                      : CNodeHealth::Outcome::Refused;
    if (health_.End(node, outcome)) pool_->Abandon(Pool::Key(node));
    // A check that ran out of time took the whole interval: the next one now.
    if (outcome == CNodeHealth::Outcome::TimedOut) CheckNode(node);
  });
}

void CClusterForwarder::Stop() { io_.Stop(); }

std::string CClusterForwarder::Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool CClusterForwarder::Unhex(const std::string& hex, std::string* bytes) {
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return false;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = value(hex[i]), lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  *bytes = std::move(out);
  return true;
}

void CClusterForwarder::Call(const NodeRecord& node, http::verb method, std::string target, std::string body,
                             milliseconds bound, AnswerDone done) {
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, node.address);
  if (!body.empty() || method == http::verb::post) {
    request.set(http::field::content_type, "application/octet-stream");
    request.body() = std::move(body);
    request.prepare_payload();
  }
  request.keep_alive(true);
  const Clock::time_point deadline = Clock::now() + bound;
  asio::post(io_.Context(), [this, node, request = std::move(request), deadline, done = std::move(done)]() mutable {
    io_.Owner().Check("CClusterForwarder::Call");
    auto report = [this, node, done = std::move(done)](const NodeAnswer& a) {
      if (a.answered) health_.Heard(node);
      Report(node, a);
      done(a);
    };
    std::make_shared<Exchange>(io_.Context(), pool_, node, tls_ ? tls_->Client() : nullptr, std::move(request),
                               deadline, config_.timing.connectTimeout, std::move(report))
        ->Start();
  });
}

void CClusterForwarder::Report(const NodeRecord& node, const NodeAnswer& a) {
  io_.Owner().Check("CClusterForwarder::Report");
  std::string why;
  if (a.authFailed) {
    why = "failed authentication";
  } else if (a.handshakeRefused) {
    why = "refused this node's certificate (is it signed by the fleet's CA?)";
  } else if (!a.sent) {
    why = "cannot be reached";
  } else if (!a.answered) {
    why = "did not answer";  // the request was written, and no answer came in time
  } else if (a.answered && a.status >= 400 && a.status != 404) {
    why = "answered " + std::to_string(a.status);
  }
  if (why.empty() || !log_) return;
  const auto now = Clock::now();
  const std::string key = node.id + '\n' + node.address + '\n' + why;
  auto last = lastReported_.find(key);
  if (last != lastReported_.end() && now - last->second < kReportInterval) return;
  if (lastReported_.size() >= kMaxReported) std::erase_if(lastReported_, [&](const auto& r) {
    return now - r.second >= kReportInterval;
  });
  if (lastReported_.size() >= kMaxReported) return;  // a flood of names from the registry: said enough
  lastReported_[key] = now;
  log_("Cluster node " + EscapeLogText(node.id) + " at " + EscapeLogText(node.address) + " " + why);
}

void CClusterForwarder::FetchAll(const std::string& target, milliseconds bound,
                                 std::function<void(std::vector<std::pair<NodeRecord, NodeAnswer>>)> done) {
  registry_.ReadNodes([self = shared_from_this(), target, bound, done = std::move(done)](
                          std::vector<NodeRecord> nodes) mutable {
    asio::post(self->io_.Context(), [self, target, bound, nodes = std::move(nodes), done = std::move(done)]() mutable {
      self->FetchFrom(std::move(nodes), target, bound, std::move(done));
    });
  });
}

void CClusterForwarder::FetchFrom(std::vector<NodeRecord> nodes, const std::string& target, milliseconds bound,
                                  std::function<void(std::vector<std::pair<NodeRecord, NodeAnswer>>)> done) {
  io_.Owner().Check("CClusterForwarder::FetchFrom");
  std::vector<NodeRecord> others;
  for (NodeRecord& n : nodes) {
    if (others.size() >= CClusterRegistry::kMaxKnownNodes) break;
    if (n.id != registry_.NodeId()) others.push_back(std::move(n));
  }
  struct Gather {
    std::vector<std::pair<NodeRecord, NodeAnswer>> answers;
    std::size_t waiting = 0;  // forwarder thread
    std::function<void(std::vector<std::pair<NodeRecord, NodeAnswer>>)> done;
  };
  auto gather = std::make_shared<Gather>();
  gather->done = std::move(done);
  gather->waiting = others.size();
  gather->answers.resize(others.size());
  if (others.empty()) {
    asio::post(io_.Context(), [gather] { gather->done({}); });
    return;
  }
  for (std::size_t i = 0; i < others.size(); ++i) {
    gather->answers[i].first = others[i];
    auto answered = [gather, i](const NodeAnswer& a) {
      gather->answers[i].second = a;
      if (--gather->waiting == 0) gather->done(std::move(gather->answers));
    };
    // A node marked not answering is not waited for.
    if (health_.Marked(others[i])) {
      NodeAnswer none;
      none.notAnswered = true;
      asio::post(io_.Context(), [answered, none] { answered(none); });
      continue;
    }
    Call(others[i], http::verb::get, target, "", bound, answered);
  }
}

}  // namespace velmo
