// How a Velmo node joins a fleet of nodes sharing one device registry
// (--cluster and its companions), and the registry's timings.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// The registry's timings. Entries live `entryTtl` unless refreshed; each node
// refreshes its own every `refreshInterval` and its node record (which lives
// `nodeTtl`) every `nodeInterval`. Every Redis call gives up after
// `callTimeout`; a lost registry is tried again every `retryInterval`. An
// entry that names another node for a device held here makes the refresh ask
// that node whether it holds the device, for at most `healthTimeout`.
struct ClusterTiming {
  std::chrono::milliseconds entryTtl{15000};
  std::chrono::milliseconds refreshInterval{5000};
  std::chrono::milliseconds nodeTtl{10000};
  std::chrono::milliseconds nodeInterval{3000};
  std::chrono::milliseconds callTimeout{1000};
  std::chrono::milliseconds retryInterval{1000};
  std::chrono::milliseconds connectTimeout{1000};  // another node's cluster port: connection and TLS handshake
  // With Sentinel: how often the sentinels are asked which server is the primary.
  std::chrono::milliseconds sentinelInterval{500};
  // How often every other node's cluster port is checked, and how long a
  // check (or a question whether a node holds an SN) waits for its answer.
  std::chrono::milliseconds healthInterval{1000};
  std::chrono::milliseconds healthTimeout{1000};
};

struct RedisAddress {
  std::string host;  // a name or an address ([v6] without brackets)
  std::uint16_t port = 0;
};

struct ClusterConfig {
  bool enabled = false;       // --cluster given
  std::string redisHost;      // a name or an address ([v6] without brackets)
  std::uint16_t redisPort = 6379;
  unsigned redisDb = 0;
  bool redisTls = false;             // rediss://
  std::string redisUser;             // USER@ in the URL; "" = the password alone (the default user)
  std::string redisPasswordFile;     // --cluster-redis-password-file
  std::string redisPassword;         // read from it by the program, never from the command line
  std::string redisCaFile;           // --cluster-redis-ca
  std::string redisCaPem;            // read from it by the program
  std::vector<RedisAddress> sentinels;  // redis-sentinel://: ask these which server is the primary
  std::string sentinelMaster;        // the name the sentinels know the primary by
  std::string nodeId;         // "" = host name and device port
  std::string advertise;      // HOST:PORT of this node's cluster port; "" = 127.0.0.1:<cluster port>
  std::uint16_t clusterPort = 8005;  // --cluster-port: the routes between nodes, mutual TLS only
  std::string tlsCert;        // --cluster-tls-cert: this node's certificate chain (PEM), naming its id
  std::string tlsKey;         // --cluster-tls-key: its private key (PEM, not encrypted)
  std::string caFile;         // --cluster-ca: the fleet's CA (PEM), the only issuer either side trusts
  ClusterTiming timing;       // not a command-line option: tests shorten it
};

// Parses "redis://[USER@]HOST[:PORT][/DB]", the same with "rediss://" (TLS),
// or "redis-sentinel://[USER@]HOST[:PORT][,HOST[:PORT]...]/MASTER" (at most
// 16 sentinels, port 26379 when absent) into `config`. Returns false with a
// one-line `error` for anything else, a password in the URL included (it
// belongs in --cluster-redis-password-file).
bool ParseRedisUrl(std::string_view url, ClusterConfig* config, std::string* error);

// Parses "HOST:PORT" ([v6]:PORT for IPv6). Returns false for anything else.
bool ParseHostPort(std::string_view text, std::string* host, std::uint16_t* port);

}  // namespace velmo
