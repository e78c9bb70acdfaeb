/*
 * Implements the blocking link on a private io_context: each asynchronous step is run by RunUntil
 * until it completes or its deadline passes. Connect uses a literal address or resolves a name,
 * connects, and can wrap the socket in TLS with a host or IP check. It then creates a hiredis
 * reader whose array hook enforces the element bound. Next flushes the queued commands, then
 * alternates between asking the reader for a whole reply and feeding it more bytes. Every failure
 * calls Close, which drops the socket, TLS state, reader and queue together.
 */
#include "cluster/RedisLink.h"

#include <hiredis/read.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <optional>

#include "platform/LogText.h"

namespace velmo {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The reply being read counts its array elements here: the reader calls
// createArray on the owner's thread, inside redisReaderGetReply.
thread_local std::size_t* tElements = nullptr;

// hiredis's own reply functions, with a bound on array elements in front.
struct BoundedFunctions {
  // own is hiredis's default table, copied from a throwaway reader; bounded is the same table with
  // createArray swapped for the counting hook.
  redisReplyObjectFunctions own{};
  redisReplyObjectFunctions bounded{};
};

// The table is allocated once, on first use, and kept for the process's life, because every reader
// created with it points into it.
BoundedFunctions& Functions() {
  static BoundedFunctions* f = [] {
    auto* fns = new BoundedFunctions;
    redisReader* r = redisReaderCreate();
    fns->own = *r->fn;
    redisReaderFree(r);
    fns->bounded = fns->own;
    fns->bounded.createArray = [](const redisReadTask* task, int elements) -> void* {
      // The count covers nested arrays of one reply: an array of 3 arrays of 2 elements counts
      // 3+2+2=7. A negative count, or a call with no counter installed, is refused the same way as
      // an overflow.
      if (elements < 0 || !tElements) return nullptr;
      *tElements += static_cast<std::size_t>(elements);
      if (*tElements > CRedisLink::kMaxReplyElements) return nullptr;  // the reader fails: "Out of memory"
      // The lambda only runs after initialisation has finished, so calling Functions() here reads
      // the saved defaults.
      return Functions().own.createArray(task, elements);
    };
    return fns;
  }();
  return *f;
}

}  // namespace

// After Connect succeeds, exactly one of socket (plain) and tls holds the connection. The reader
// is created last, so its presence marks a finished Connect.
struct CRedisLink::Impl {
  asio::io_context io;
  std::optional<tcp::socket> socket;  // plain
  std::unique_ptr<ssl::context> context;
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  redisReader* reader = nullptr;
  std::string out;                 // formatted commands not yet sent
  std::array<char, 16384> in{};
  std::size_t replyBytes = 0;      // fed since the last whole reply
  std::size_t replyElements = 0;   // array elements of the reply being read

  ~Impl() { Close(); }

  bool Open() const { return reader && (socket || tls); }

  // The TCP socket under any TLS layer. Closing it aborts whatever operation is pending.
  tcp::socket& Lowest() { return tls ? tls->next_layer() : *socket; }

  void Close() {
    if (socket || tls) {
      boost::system::error_code ignored;
      Lowest().close(ignored);
    }
    // Handlers of cancelled operations (none are left after RunUntil) go with the context's queue.
    tls.reset();
    // The TLS stream is destroyed before the context it was built from.
    socket.reset();
    context.reset();
    if (reader) redisReaderFree(reader);
    reader = nullptr;
    out.clear();
    replyBytes = replyElements = 0;
  }

  // Runs the context until `done` or `deadline`. On time-out the socket is
  // closed, which ends the operation (its handler runs with "aborted").
  bool RunUntil(const bool& done, Clock::time_point deadline) {
    // A previous run that ran out of work leaves the context stopped; restart lets it run again.
    io.restart();
    while (!done) {
      // Zero handlers run means the deadline passed or no work is left; either way the loop stops
      // waiting.
      if (io.run_one_until(deadline) == 0) break;
    }
    if (done) return true;
    boost::system::error_code ignored;
    if (socket || tls) Lowest().close(ignored);
    io.restart();
    // The aborted handler must run now, because it writes through references to done and error,
    // which live on the caller's stack.
    io.run();  // the aborted handlers
    return false;
  }

  template <class Stream>
  bool WriteAll(Stream& stream, Clock::time_point deadline, std::string* why) {
    bool done = false;
    boost::system::error_code error;
    // async_write completes only when all of out is sent or an error occurs; out is cleared only
    // on success.
    asio::async_write(stream, asio::buffer(out), [&](boost::system::error_code ec, std::size_t) {
      error = ec;
      done = true;
    });
    if (!RunUntil(done, deadline)) {
      *why = "time-out writing to Redis";
      return false;
    }
    if (error) {
      *why = "writing to Redis: " + error.message();
      return false;
    }
    out.clear();
    return true;
  }

  template <class Stream>
  bool ReadSome(Stream& stream, Clock::time_point deadline, std::string* why) {
    bool done = false;
    boost::system::error_code error;
    std::size_t got = 0;
    stream.async_read_some(asio::buffer(in), [&](boost::system::error_code ec, std::size_t n) {
      error = ec;
      got = n;
      done = true;
    });
    if (!RunUntil(done, deadline)) {
      *why = "time-out waiting for Redis's reply";
      return false;
    }
    if (got > 0) {
      // The bound counts every byte since the last whole reply, so several replies arriving
      // together count towards it.
      replyBytes += got;
      if (replyBytes > kMaxReplyBytes) {
        *why = "a reply from Redis larger than 64 MiB";
        return false;
      }
      if (redisReaderFeed(reader, in.data(), got) != REDIS_OK) {
        *why = "Redis reply: " + EscapeLogText(reader->errstr);
        return false;
      }
      return true;
    }
    // End of stream, and a TLS stream cut without close_notify, both read as the server closing
    // the connection.
    if (error == asio::error::eof || error == ssl::error::stream_truncated) {
      *why = "Redis closed the connection";
    } else {
      *why = "reading from Redis: " + error.message();
    }
    return false;
  }

  RedisReply Next(std::chrono::milliseconds timeout, std::string* why) {
    if (!Open()) {
      out.clear();
      *why = "not connected";
      return nullptr;
    }
    const auto deadline = Clock::now() + timeout;
    // A failed write leaves an unknown part of the pipeline sent, so the link is closed.
    if (!out.empty() && !(tls ? WriteAll(*tls, deadline, why) : WriteAll(*socket, deadline, why))) {
      Close();
      return nullptr;
    }
    for (;;) {
      void* raw = nullptr;
      // The counter is installed only around this call, so the array hook counts into this link's
      // current reply.
      tElements = &replyElements;
      const int rc = redisReaderGetReply(reader, &raw);
      tElements = nullptr;
      if (rc != REDIS_OK) {
        *why = replyElements > kMaxReplyElements ? "a reply from Redis with more than 2^20 elements"
                                                 : "Redis reply: " + EscapeLogText(reader->errstr);
        Close();
        return nullptr;
      }
      if (raw) {
        replyElements = 0;
        // Example: 100 bytes fed holding a 40-byte reply leave pos 40 and len 100, so the next
        // reply starts with 60 bytes counted.
        replyBytes = reader->len - reader->pos;  // what is already here belongs to the next replies
        return RedisReply(static_cast<redisReply*>(raw));
      }
      // No whole reply yet: more bytes are read within the same deadline, so the time-out covers
      // the whole reply.
      if (!(tls ? ReadSome(*tls, deadline, why) : ReadSome(*socket, deadline, why))) {
        Close();
        return nullptr;
      }
    }
  }
};

CRedisLink::CRedisLink() : impl_(std::make_unique<Impl>()) {}

CRedisLink::~CRedisLink() = default;

bool CRedisLink::Open() const { return impl_->Open(); }

void CRedisLink::Close() { impl_->Close(); }

bool CRedisLink::Connect(const std::string& host, std::uint16_t port, const RedisTls& tls,
                         std::chrono::milliseconds timeout, std::string* why) {
  Impl& m = *impl_;
  m.Close();
  // A colon can only come from an IPv6 literal, which address_ shows in brackets.
  const bool v6 = host.find(':') != std::string::npos;
  address_ = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  const auto deadline = Clock::now() + timeout;
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  asio::ip::address literal = asio::ip::make_address(host, ec);  // unspecified ("::"/"0.0.0.0") for a name
  if (ec) literal = asio::ip::address();
  if (!literal.is_unspecified()) {
    endpoints.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(m.io);
    for (const auto& entry : resolver.resolve(host, std::to_string(port), ec)) endpoints.push_back(entry.endpoint());
    if (ec || endpoints.empty()) {
      *why = "cannot resolve " + EscapeLogText(host) + (ec ? ": " + ec.message() : "");
      return false;
    }
  }
  m.socket.emplace(m.io);
  bool done = false;
  boost::system::error_code error;
  asio::async_connect(*m.socket, endpoints, [&](boost::system::error_code e, const tcp::endpoint&) {
    error = e;
    done = true;
  });
  // The connect and the TLS handshake share one deadline.
  if (!m.RunUntil(done, deadline) || error) {
    *why = "cannot connect to " + EscapeLogText(address_) + ": " + (error ? error.message() : "time-out");
    m.Close();
    return false;
  }
  // Disabling Nagle sends small pipelined commands at once. A failure to set it is ignored.
  m.socket->set_option(tcp::no_delay(true), ec);
  if (tls.enabled) {
    m.context = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(m.context->native_handle(), TLS1_2_VERSION);
    m.context->set_verify_mode(ssl::verify_peer);
    if (tls.caPem.empty()) {
      m.context->set_default_verify_paths(ec);
    } else {
      m.context->add_certificate_authority(asio::buffer(tls.caPem), ec);
    }
    if (ec) {
      *why = "TLS to Redis: the CA certificates do not load (" + ec.message() + ")";
      m.Close();
      return false;
    }
    // The connected socket moves into the TLS stream, and the moved-from one is dropped so that
    // only tls is set.
    m.tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(*m.socket), *m.context);
    m.socket.reset();
    SSL* s = m.tls->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    // Wildcards in certificate names then match only as a whole label, not as part of one.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (literal.is_unspecified()) {  // a name: sent (SNI) and checked against the certificate's names
      SSL_set_tlsext_host_name(s, host.c_str());
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    } else {
      // An IP literal is matched against the certificate's IP address names, and no SNI is sent
      // for it.
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    }
    done = false;
    m.tls->async_handshake(ssl::stream_base::client, [&](boost::system::error_code e) {
      error = e;
      done = true;
    });
    if (!m.RunUntil(done, deadline) || error) {
      std::string reason = error ? error.message() : "time-out";
      // When verification failed, its reason says more than the generic handshake error.
      const long verify = SSL_get_verify_result(s);
      if (error && verify != X509_V_OK) reason = X509_verify_cert_error_string(verify);
      *why = "TLS to Redis at " + EscapeLogText(address_) + " failed: " + reason;
      m.Close();
      return false;
    }
  }
  m.reader = redisReaderCreateWithFunctions(&Functions().bounded);
  if (!m.reader) {
    *why = "out of memory";
    m.Close();
    return false;
  }
  return true;
}

void CRedisLink::Append(const std::vector<std::string_view>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  char* command = nullptr;
  // The formatted command may contain NUL bytes inside arguments, so it is appended with its
  // returned length. When formatting fails, nothing is queued.
  const int n = redisFormatCommandArgv(&command, static_cast<int>(argv.size()), argv.data(), lengths.data());
  if (n > 0 && command) impl_->out.append(command, static_cast<std::size_t>(n));
  if (command) redisFreeCommand(command);
}

RedisReply CRedisLink::Next(std::chrono::milliseconds timeout, std::string* why) { return impl_->Next(timeout, why); }

RedisReply CRedisLink::Call(const std::vector<std::string_view>& args, std::chrono::milliseconds timeout,
                            std::string* why) {
  Append(args);
  RedisReply reply = Next(timeout, why);
  // An error reply has already been read in full, so the link stays in step and open.
  if (reply && reply->type == REDIS_REPLY_ERROR) {
    *why = ErrorText(*reply);
    return nullptr;
  }
  return reply;
}

std::string CRedisLink::ErrorText(const redisReply& reply) {
  // Only these reply types carry str and len.
  if (reply.type != REDIS_REPLY_ERROR && reply.type != REDIS_REPLY_STATUS && reply.type != REDIS_REPLY_STRING) {
    return "unexpected reply";
  }
  // The text is cut to 300 bytes before escaping.
  return EscapeLogText(std::string_view(reply.str, reply.len).substr(0, 300));
}

}  // namespace velmo
