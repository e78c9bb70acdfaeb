// CRedisLink: one blocking connection to a Redis server (or a Sentinel),
// plain TCP or TLS, with a time-out on every step.
//
// Commands are formatted with hiredis (RESP arrays of bulk strings) and
// queued; Next sends what is queued, then reads the next reply, parsed with
// hiredis's reply reader. A pipeline is therefore: Append, Append, ..., then
// Next once per command, in order. Every wait is bounded: name resolution,
// the TCP connection and the TLS handshake by Connect's time-out, the write
// and the read of one reply by Next's. A reply is bounded too (64 MiB and
// one million array elements), so a hostile server cannot make the node
// allocate without limit.
//
// Any failure (time-out, closed connection, protocol error, a reply over
// the bounds) closes the connection: the replies still owed would be out of
// step. The texts in `why` are safe for one log line (peer bytes escaped).
//
// With TLS the server's certificate must chain to the given CA (or the
// system's store) and name the host connected to (a DNS name, or an IP
// address in its subject alternative names).
//
// Thread safety: none. One thread owns a link (the registry's thread).
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

struct RedisReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyFree>;

// How to speak TLS to a server: `enabled`, and the CA certificates (PEM)
// its certificate must chain to; "" = the system's CA store.
struct RedisTls {
  bool enabled = false;
  std::string caPem;
};

class CRedisLink {
 public:
  static constexpr std::size_t kMaxReplyBytes = 64u << 20;
  static constexpr std::size_t kMaxReplyElements = 1u << 20;

  CRedisLink();
  ~CRedisLink();
  CRedisLink(const CRedisLink&) = delete;
  CRedisLink& operator=(const CRedisLink&) = delete;

  // Closes any connection, then connects to host:port within `timeout` (the
  // TCP connection and, with TLS, the handshake and the certificate's
  // check). Returns false with `why` when it could not.
  // A host name is resolved by the system's resolver, which has time-outs of
  // its own (resolv.conf); an address is used as it is.
  bool Connect(const std::string& host, std::uint16_t port, const RedisTls& tls, std::chrono::milliseconds timeout,
               std::string* why);
  bool Open() const;
  void Close();
  // "HOST:PORT" of the last Connect.
  const std::string& Address() const { return address_; }

  // Queues one command; sent by the next Next.
  void Append(const std::vector<std::string_view>& args);
  // Sends what is queued, then returns the next reply within `timeout`
  // (an error reply included: the caller decides). Null with `why` when the
  // connection failed; it is closed then.
  RedisReply Next(std::chrono::milliseconds timeout, std::string* why);
  // One command and its reply; an error reply is a failure too (`why` holds
  // its text) but leaves the connection open.
  RedisReply Call(const std::vector<std::string_view>& args, std::chrono::milliseconds timeout, std::string* why);

  // The text of an error reply, escaped for the log.
  static std::string ErrorText(const redisReply& reply);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string address_;
};

}  // namespace velmo
