#include "cluster/ClusterConfig.h"

#include <charconv>
#include <optional>

#include "platform/HostPort.h"

namespace velmo {

namespace {

bool ParseNumber(std::string_view text, unsigned max, unsigned* value) {
  // The parse succeeds only if the text is not empty, from_chars reports no error (overflow
  // included), every byte is used, and the value is at most `max`.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && *value <= max;
}

// "host", "host:port", "[v6]" or "[v6]:port"; `port` is left alone when absent.
bool SplitHostPort(std::string_view text, std::string* host, std::uint16_t* port, bool portRequired) {
  std::optional<std::uint16_t> given;
  std::string error;
  // Space, '/', '?', '#' and '@' are refused before ParseAuthority, so a leftover path, query or
  // user part fails here.
  if (text.find_first_of(" /?#@") != std::string_view::npos || !ParseAuthority(text, host, &given, &error)) {
    return false;
  }
  // With no port given, the caller's default (6379, or 26379 for a sentinel) stays in `*port`, but
  // only if a port is not required.
  if (!given) return !portRequired;
  *port = *given;
  return true;
}

}  // namespace

namespace {

// A user name or a master name: 1-128 bytes, no white space or control bytes.
bool PlainName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

bool ParseRedisUrl(std::string_view url, ClusterConfig* config, std::string* error) {
  constexpr std::string_view kPlain = "redis://", kTls = "rediss://", kSentinel = "redis-sentinel://";
  const bool sentinel = url.substr(0, kSentinel.size()) == kSentinel;
  const bool tls = url.substr(0, kTls.size()) == kTls;
  if (!sentinel && !tls && url.substr(0, kPlain.size()) != kPlain) {
    *error = "expected redis://[USER@]HOST:PORT[/DB], rediss://... or redis-sentinel://HOST:PORT[,HOST:PORT...]/MASTER";
    return false;
  }
  std::string_view rest = url.substr(sentinel ? kSentinel.size() : tls ? kTls.size() : kPlain.size());
  std::string_view path;
  // The path is everything after the first '/'; "host:6380/2" gives rest "host:6380" and path "2".
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  std::string user;
  // The last '@' splits user from host, so a host never contains one.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = rest.substr(0, at);
    if (info.find(':') != std::string_view::npos) {
      *error = "a password in the URL would show in the process list: put it in a file given with "
               "--cluster-redis-password-file";
      return false;
    }
    if (!PlainName(info)) {
      *error = "the user name must be 1-128 bytes without white space";
      return false;
    }
    user = std::string(info);
    rest = rest.substr(at + 1);
  }
  if (sentinel) {
    std::vector<RedisAddress> sentinels;
    // Each comma-separated entry is parsed on its own with port 26379 as its default, and port 0
    // is refused.
    for (std::string_view list = rest;;) {
      const auto comma = list.find(',');
      RedisAddress a{"", 26379};
      if (!SplitHostPort(list.substr(0, comma), &a.host, &a.port, false) || a.port == 0) {
        *error = "expected redis-sentinel://HOST:PORT[,HOST:PORT...]/MASTER with ports of 1-65535";
        return false;
      }
      sentinels.push_back(std::move(a));
      if (comma == std::string_view::npos) break;
      list = list.substr(comma + 1);
    }
    // The count is checked only after every entry has parsed.
    if (sentinels.size() > 16) {
      *error = "at most 16 sentinels";
      return false;
    }
    if (!PlainName(path)) {
      *error = "expected redis-sentinel://HOST:PORT[,HOST:PORT...]/MASTER: the master's name is missing or has "
               "white space";
      return false;
    }
    config->sentinels = std::move(sentinels);
    config->sentinelMaster = std::string(path);
    // The plain fields are cleared so that values from an earlier parse cannot remain next to the
    // sentinel settings.
    config->redisHost.clear();
    config->redisDb = 0;
    config->redisTls = false;
    config->redisUser = std::move(user);
    config->enabled = true;
    return true;
  }
  std::uint16_t port = 6379;
  if (!SplitHostPort(rest, &config->redisHost, &port, false) || port == 0) {
    *error = "expected redis://[USER@]HOST:PORT[/DB] with a port of 1-65535";
    return false;
  }
  unsigned n = 0;
  // An empty path means database 0; otherwise the number can be at most 1048576.
  if (!path.empty() && !ParseNumber(path, 1u << 20, &n)) {
    *error = "the database must be a number";
    return false;
  }
  config->redisPort = port;
  config->redisDb = n;
  config->redisTls = tls;
  config->redisUser = std::move(user);
  config->sentinels.clear();
  config->sentinelMaster.clear();
  config->enabled = true;
  return true;
}

bool ParseHostPort(std::string_view text, std::string* host, std::uint16_t* port) {
  return SplitHostPort(text, host, port, true);
}

}  // namespace velmo
