/*
 * Turns Velmo's argv into an AppOptions, then checks and loads what the options point at.
 * ParseCommandLine walks the arguments through platform::ForEachOption with one handler. The
 * handler validates each value (ports, counts, lengths, URLs) and stores it, and it stops at the
 * first bad value, at --help or at --version. The Prepare functions run on the filled options
 * afterwards: they cross-check options that belong together and read token, certificate, CA and
 * allowlist files into the options' loaded fields, each returning false with a one-line error.
 * PrepareCluster and PrepareClusterRedis both work on options->cluster, and PrepareCluster fills
 * in the node id and advertised address when they were left empty.
 */
#include "app/Options.h"

#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string_view>

#include "admin/AdminAccess.h"
#include "cluster/ClusterTls.h"
#include "httpserver/TlsContext.h"
#include "platform/LongOptions.h"

namespace velmo {

namespace {

// A whole decimal number in [low, high].
bool ParseCount(std::string_view text, std::size_t low, std::size_t high, std::size_t* out) {
  // from_chars takes digits only, with no sign and no spaces; a number too big for size_t gives
  // result_out_of_range and is refused instead of wrapping.
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text, so '12x' fails even though 12 was read, and an empty text
  // fails too; with low 1 and high 1024, '0' and '1025' fail and '64' is stored.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value < low || value > high) {
    // On failure *out is not written, so the caller's value stays as it was.
    return false;
  }
  *out = value;
  return true;
}

// Same pattern as ParseCount: 0 passes, and '65536' is refused by the range check before the
// narrowing cast can wrap it.
bool ParsePort(std::string_view text, std::uint16_t* port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > 65535) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

std::string UsageText(const char* program) {
  // A null program name falls back to velmo in the first line of the text.
  std::string p = program ? program : "velmo";
  return "Usage: " + p +
         " [options]\n"
         "Velmo: server for networked field devices.\n"
         "\n"
         "Options:\n"
         "  --headless            run without a window; the event log goes to standard output\n"
         "                        (automatic when no display is available)\n"
         "  --device-port PORT    TCP port for devices (default 8899)\n"
         "  --http-port PORT      TCP port of the HTTP API (default 8003)\n"
         "  --http-bind ADDRESS   IPv4 address of the HTTP API (default: all interfaces)\n"
         "  --http-max-connections N  open connections to the HTTP API, 1-1000000 (default 16384;\n"
         "                        at the cap the connection idle longest is closed for a new one)\n"
         "  --bind ADDRESS        IPv4 address to listen on for devices (default: all interfaces)\n"
         "  --file-dir DIR        directory for uploaded files (default: the executable's directory)\n"
         "  --led-file PATH       text shown on the LED device (default: weather.htm in the file directory)\n"
         "  --download-root DIR   devices may download files from inside DIR (default: the file directory)\n"
         "  --io-threads N        threads for device connections, 1-256 (default: one per core)\n"
         "  --admin-port PORT     the management port: console, fleet API, metrics (default 8004;\n"
         "                        off: none)\n"
         "  --admin-bind ADDRESS  address of the management port (default 127.0.0.1; another than\n"
         "                        loopback needs --admin-token-file)\n"
         "  --admin-token-file PATH  the management port asks for this token (Bearer; default: none,\n"
         "                        then only loopback clients with the right Host are served)\n"
         "  --admin-max-per-client N  management port connections from one address (default 64;\n"
         "                        1-1024)\n"
         "  --admin-tls-cert PEM  HTTPS only on the management port (default: plain HTTP), with\n"
         "                        this certificate chain; needs --admin-tls-key; SIGHUP loads it again\n"
         "  --admin-tls-key PEM   the private key of --admin-tls-cert, not encrypted (default: none)\n"
         "  --log-file PATH       also append every log line to PATH (UTF-8; default: none;\n"
         "                        SIGHUP reopens it)\n"
         "  --event-webhook URL   POST every device event as JSON to URL (default: none; http:// or\n"
         "                        https://, whose certificate and host name are verified)\n"
         "  --event-webhook-ca PATH  CA certificates (PEM) an https:// webhook's certificate must\n"
         "                        chain to (default: the system's CA store)\n"
         "  --max-devices N       device connections accepted at once (default: no cap); 64\n"
         "                        descriptors are always kept back for the HTTP API and the\n"
         "                        management port\n"
         "  --max-pending-bytes N  (default 268435456: 256 MiB) bytes all device connections may\n"
         "                        hold in unfinished frames and requests; above it the one\n"
         "                        holding the most is closed\n"
         "  --device-allowlist PATH  (default: none) only the SNs listed in PATH may register,\n"
         "                        each from the addresses or CIDR ranges after it; SIGHUP reads\n"
         "                        it again\n"
         "  --db PATH             the device inventory's SQLite file: every SN that registered, its\n"
         "                        connection history and commands (default: velmo.db in the file\n"
         "                        directory; off: none)\n"
         "  --history-days N      history and command rows kept this many days (default 30; 1-3650)\n"
         "  --history-max-rows N  and at most this many rows of each (default 10000000;\n"
         "                        1000-1000000000), the oldest removed first\n"
         "  --proxy-protocol      device connections come from a load balancer and start with a\n"
         "                        PROXY header (v1 or v2) naming the device's address (default: off)\n"
         "  --cluster redis://HOST:PORT[/DB]  join a fleet of nodes sharing one device registry in\n"
         "                        Redis: any node answers for any device (default: none)\n"
         "                        redis://USER@HOST:PORT[/DB] with --cluster-redis-password-file: an ACL\n"
         "                        user; rediss://...: TLS to Redis; redis-sentinel://HOST:PORT[,HOST:PORT\n"
         "                        ...]/MASTER: the primary the sentinels name, followed over a failover\n"
         "  --cluster-redis-password-file PATH  Redis's password (AUTH; also given to sentinels that\n"
         "                        ask for it; default: none)\n"
         "  --cluster-redis-ca PEM  CA certificates a rediss:// server's certificate must chain to\n"
         "                        (default: the system's CA store); its host name is verified too\n"
         "  --node-id ID          this node's name in the fleet (default: host name:device port)\n"
         "  --cluster-port PORT   the port the nodes reach each other on, TLS with certificates\n"
         "                        both ways, on every interface (default 8005)\n"
         "  --advertise HOST:PORT where the other nodes reach this node's cluster port\n"
         "                        (default 127.0.0.1:<cluster port>)\n"
         "  --cluster-tls-cert PEM  this node's certificate, naming its id (URI:velmo-node:ID or\n"
         "                        DNS:ID) and signed by the fleet's CA (required with --cluster;\n"
         "                        SIGHUP loads it again)\n"
         "  --cluster-tls-key PEM  its private key, not encrypted (required with --cluster)\n"
         "  --cluster-ca PEM      the fleet's CA: the only issuer of node certificates trusted\n"
         "                        (required with --cluster)\n"
         "  --version             print the version\n"
         "  -h, --help            show this text\n";
}

ParseResult ParseCommandLine(int argc, const char* const* argv, AppOptions* options, std::string* error) {
  // Each entry gives a long option's name and whether it takes a value; the handler below is
  // matched against these names. cluster-token-file is still listed so that the handler can refuse
  // it with a message naming what replaces it.
  static constexpr platform::LongOption kOptions[] = {
      {"help", false},     {"version", false},  {"headless", false}, {"device-port", true}, {"http-port", true},
      {"io-threads", true}, {"bind", true},     {"file-dir", true},    {"led-file", true},
      {"log-file", true},  {"download-root", true}, {"admin-port", true}, {"admin-bind", true},
      {"admin-token-file", true}, {"event-webhook", true}, {"event-webhook-ca", true}, {"proxy-protocol", false},
      {"cluster", true},   {"node-id", true},   {"advertise", true}, {"cluster-token-file", true},
      {"cluster-port", true}, {"cluster-tls-cert", true}, {"cluster-tls-key", true}, {"cluster-ca", true},
      {"http-bind", true}, {"http-max-connections", true}, {"admin-max-per-client", true},
      {"admin-tls-cert", true}, {"admin-tls-key", true},
      {"max-devices", true}, {"max-pending-bytes", true}, {"device-allowlist", true},
      {"cluster-redis-password-file", true}, {"cluster-redis-ca", true},
      {"db", true}, {"history-days", true}, {"history-max-rows", true},
  };
  // Set by the handler when it stops at --help or --version, so that a false from ForEachOption
  // can be told apart from a real error.
  bool help = false, version = false;
  // Runs once per option in argument order: true goes on to the next option, and false stops the
  // walk with *err set for an error and left alone for help and version. A repeated option simply
  // overwrites the earlier value.
  auto on = [&](std::string_view name, const char* text, platform::OptionCursor&, std::string* err) {
    // Options without a value arrive with a null text; it becomes an empty view so every branch
    // can test value the same way.
    const std::string_view value = text ? text : "";
    // Prefix of every error message below, e.g. "option --http-port".
    const std::string option = "option --" + std::string(name);
    if (name == "h" || name == "help") {
      help = true;
      return false;  // the rest is not looked at
    }
    if (name == "version") {
      version = true;
      return false;  // the rest is not looked at
    }
    if (name == "headless") {
      options->headless = true;
    } else if (name == "proxy-protocol") {
      options->proxyProtocol = true;
    } else if (name == "admin-port") {
      // The literal off turns the port off and leaves adminPort alone; a number turns it on again,
      // so the last --admin-port given decides.
      if (value == "off") {
        options->adminEnabled = false;
      } else if (!ParsePort(value, &options->adminPort)) {
        *err = option + ": '" + std::string(value) + "' is not a port number (0-65535) or off";
        return false;
      } else {
        options->adminEnabled = true;
      }
    } else if (name == "event-webhook") {
      // Parsed into a local first, so a bad URL leaves any earlier eventWebhook in place and only
      // a good one replaces it.
      WebhookUrl url;
      std::string why;
      if (!ParseWebhookUrl(value, &url, &why)) {
        *err = option + ": '" + std::string(value) + "': " + why;
        return false;
      }
      options->eventWebhook = std::move(url);
    } else if (name == "cluster") {
      std::string why;
      // Parses the URL into options->cluster; why carries the reason when the URL is refused.
      if (!ParseRedisUrl(value, &options->cluster, &why)) {
        *err = option + ": '" + std::string(value) + "': " + why;
        return false;
      }
    } else if (name == "cluster-token-file") {
      *err = "option --cluster-token-file is gone: the nodes prove who they are with certificates "
             "(--cluster-tls-cert, --cluster-tls-key, --cluster-ca; scripts/cluster-certs makes them)";
      return false;
    } else if (name == "cluster-port") {
      if (!ParsePort(value, &options->cluster.clusterPort)) {
        *err = option + ": '" + std::string(value) + "' is not a port number (0-65535)";
        return false;
      }
    } else if (name == "advertise") {
      std::string host;
      std::uint16_t port = 0;
      if (!ParseHostPort(value, &host, &port)) {
        *err = option + ": '" + std::string(value) + "' is not HOST:PORT";
        return false;
      }
      options->cluster.advertise = std::string(value);
    } else if (name == "node-id") {
      // A node id is 1-128 bytes with no space, tab, CR or LF, so 'node a' is refused and 'node-a'
      // kept.
      if (value.empty() || value.size() > 128 || value.find_first_of(" \t\r\n") != std::string_view::npos) {
        *err = option + ": '" + std::string(value) + "' must be 1-128 bytes without white space";
        return false;
      }
      options->cluster.nodeId = std::string(value);
    } else if (name == "device-port" || name == "http-port") {
      // One branch serves both ports; the conditional expression picks which field receives the
      // parsed value.
      std::uint16_t port;
      if (!ParsePort(value, &port)) {
        *err = option + ": '" + std::string(value) + "' is not a port number (0-65535)";
        return false;
      }
      (name == "device-port" ? options->devicePort : options->httpPort) = port;
    } else if (name == "http-max-connections") {
      if (!ParseCount(value, 1, 1000000, &options->httpMaxConnections)) {
        *err = option + ": '" + std::string(value) + "' is not a number of connections (1-1000000)";
        return false;
      }
    } else if (name == "admin-max-per-client") {
      if (!ParseCount(value, 1, 1024, &options->adminMaxPerClient)) {
        *err = option + ": '" + std::string(value) + "' is not a number of connections (1-1024)";
        return false;
      }
    } else if (name == "max-devices" || name == "max-pending-bytes") {
      // Parsed as unsigned long long because the byte cap reaches 2^50, far beyond 32 bits.
      unsigned long long n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      const bool devices = name == "max-devices";
      // max-devices allows 0 (no cap) up to 10000000; max-pending-bytes needs at least 1 byte and
      // at most 2^50 = 1125899906842624.
      const unsigned long long most = devices ? 10000000ULL : (1ULL << 50);
      if (ec != std::errc() || end != value.data() + value.size() || value.empty() || n > most ||
          (!devices && n < 1)) {
        *err = option + ": '" + std::string(value) + "' is not " +
               (devices ? "a number of devices (0-10000000)" : "a number of bytes (1-2^50)");
        return false;
      }
      if (devices) {
        // Exact, since n is at most 10000000 here.
        options->maxDevices = static_cast<int>(n);
      } else {
        options->maxPendingBytes = static_cast<std::size_t>(n);
      }
    } else if (name == "history-days" || name == "history-max-rows") {
      const bool days = name == "history-days";
      std::size_t n = 0;
      // Both go through ParseCount into a local and are narrowed afterwards; 3650 fits an int and
      // 1000000000 fits int64.
      if (days ? !ParseCount(value, 1, 3650, &n) : !ParseCount(value, 1000, 1000000000, &n)) {
        *err = option + ": '" + std::string(value) + "' is not " +
               (days ? "a number of days (1-3650)" : "a number of rows (1000-1000000000)");
        return false;
      }
      if (days) {
        options->historyDays = static_cast<int>(n);
      } else {
        options->historyMaxRows = static_cast<std::int64_t>(n);
      }
    } else if (name == "db") {
      // off gets no special case here: it is stored like any path. Only an empty value or one over
      // 259 bytes is refused.
      if (value.empty() || value.size() > 259) {
        *err = option + ": the value must be a path of 1-259 bytes or off";
        return false;
      }
      options->db = std::string(value);
    } else if (name == "io-threads") {
      // Must be 1-256, so the default 0 (one per core) comes only from leaving the option out.
      unsigned n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size() || value.empty() || n < 1 || n > 256) {
        *err = option + ": '" + std::string(value) + "' is not a number of threads (1-256)";
        return false;
      }
      options->ioThreads = n;
    } else {  // the paths and the address
      // Every name not matched above lands here; these values get no check but the 259-byte cap.
      if (value.size() > 259) {
        *err = option + ": the value is longer than 259 bytes";
        return false;
      }
      std::string v(value);
      // Names are matched one by one. Of kOptions' names, only log-file is left for the final
      // else.
      if (name == "bind") options->bindAddress = v;
      else if (name == "http-bind") options->httpBind = v;
      else if (name == "admin-tls-cert") options->adminTlsCert = v;
      else if (name == "admin-tls-key") options->adminTlsKey = v;
      else if (name == "file-dir") options->fileDir = v;
      else if (name == "led-file") options->ledFile = v;
      else if (name == "download-root") options->downloadRoot = v;
      else if (name == "admin-bind") options->adminBind = v;
      else if (name == "admin-token-file") options->adminTokenFile = v;
      else if (name == "cluster-tls-cert") options->cluster.tlsCert = v;
      else if (name == "cluster-tls-key") options->cluster.tlsKey = v;
      else if (name == "cluster-ca") options->cluster.caFile = v;
      else if (name == "event-webhook-ca") options->eventWebhookCaFile = v;
      else if (name == "device-allowlist") options->deviceAllowlistFile = v;
      else if (name == "cluster-redis-password-file") options->cluster.redisPasswordFile = v;
      else if (name == "cluster-redis-ca") options->cluster.redisCaFile = v;
      else options->logFile = v;
    }
    return true;
  };
  // True only when the walk ran to the end; on false, the two flags tell help and version apart
  // from an error held in *error.
  if (platform::ForEachOption(argc, argv, kOptions, on, error)) return ParseResult::Run;
  if (version) return ParseResult::Version;
  return help ? ParseResult::Help : ParseResult::Error;
}

bool PrepareAdminAccess(AppOptions* options, std::string* error, std::string* warning) {
  // With the port off nothing is read or checked, not even a given --admin-token-file.
  if (!options->adminEnabled) return true;
  if (!options->adminTokenFile.empty()) {
    // A token makes any bind address acceptable; ReadTokenFile's result, error and warning are
    // passed on as they are.
    return ReadTokenFile(options->adminTokenFile, &options->adminToken, error, warning);
  }
  // Without a token only a loopback bind passes, such as the default 127.0.0.1.
  if (!IsLoopbackAddress(options->adminBind)) {
    *error = "--admin-bind " + options->adminBind +
             " opens the management port to the network: give it --admin-token-file too";
    return false;
  }
  return true;
}

bool PrepareWebhook(AppOptions* options, std::string* error) {
  // Without a CA file, webhookTls is left as it was.
  if (options->eventWebhookCaFile.empty()) return true;
  if (!options->eventWebhook || !options->eventWebhook->tls) {
    *error = "--event-webhook-ca belongs with an https:// --event-webhook";
    return false;
  }
  std::string why;
  if (!LoadWebhookCa(options->eventWebhookCaFile, &options->webhookTls.caPem, &why)) {
    *error = "--event-webhook-ca: " + why;
    return false;
  }
  return true;
}

bool PrepareAdminTls(AppOptions* options, std::string* error) {
  // Neither given: the port stays plain HTTP and adminTls is not touched.
  if (options->adminTlsCert.empty() && options->adminTlsKey.empty()) return true;
  if (options->adminTlsCert.empty() || options->adminTlsKey.empty()) {
    *error = "--admin-tls-cert and --admin-tls-key go together: give both or neither";
    return false;
  }
  // Checked only once the pair is complete, so a lone --admin-tls-cert reports the pairing error
  // even with the port off.
  if (!options->adminEnabled) {
    *error = "--admin-tls-cert needs the management port: drop --admin-port off";
    return false;
  }
  std::string why;
  // A null context from LoadServerTls signals failure, and why holds the reason.
  options->adminTls = LoadServerTls(options->adminTlsCert, options->adminTlsKey, &why);
  if (!options->adminTls) {
    *error = "management port TLS: " + why;
    return false;
  }
  return true;
}

bool PrepareDeviceAllowlist(AppOptions* options, std::string* error) {
  // Cleared first, so an absent or bad file never leaves an earlier list in place.
  options->deviceAllowlist.reset();
  if (options->deviceAllowlistFile.empty()) return true;
  // Loaded into a fresh object that is stored in options only after Load succeeds.
  auto file = std::make_shared<CDeviceAllowlistFile>(options->deviceAllowlistFile);
  std::string why;
  if (!file->Load(&why)) {
    *error = "--device-allowlist " + why;
    return false;
  }
  options->deviceAllowlist = std::move(file);
  return true;
}

bool PrepareCluster(AppOptions* options, std::string* error, std::string* warning) {
  ClusterConfig& c = options->cluster;
  // Cleared for the same reason: a failed load or a disabled cluster leaves no context behind.
  options->clusterTls.reset();
  if (!c.enabled) {
    // Without --cluster every companion option is an error. The port counts as given only when it
    // differs from a default ClusterConfig's, so passing the default value itself goes unnoticed.
    if (!c.nodeId.empty() || !c.advertise.empty() || !c.tlsCert.empty() || !c.tlsKey.empty() || !c.caFile.empty() ||
        c.clusterPort != ClusterConfig{}.clusterPort) {
      *error = "--node-id, --advertise, --cluster-port, --cluster-tls-cert, --cluster-tls-key and --cluster-ca "
               "belong with --cluster";
      return false;
    }
    return true;
  }
  // Checked before any certificate file is read.
  if (!options->adminEnabled) {
    *error = "--cluster needs the management port (the fleet's list and statistics are asked there): "
             "drop --admin-port off";
    return false;
  }
  // All three files are required together; an empty path for any one fails before loading starts.
  if (c.tlsCert.empty() || c.tlsKey.empty() || c.caFile.empty()) {
    *error = "--cluster needs --cluster-tls-cert, --cluster-tls-key and --cluster-ca: this node's certificate, "
             "its key and the fleet's CA (scripts/cluster-certs makes them)";
    return false;
  }
  auto tls = std::make_shared<CClusterTls>();
  std::string why;
  if (!tls->Load(c.tlsCert, c.tlsKey, c.caFile, &why)) {
    *error = "cluster TLS: " + why;
    return false;
  }
  // Stored before the node id is defaulted, so the certificate check below runs on the loaded
  // files.
  options->clusterTls = std::move(tls);
  if (c.nodeId.empty()) {
    // Zero-filled and passed one byte less than its size, so the name stays NUL-terminated even
    // when gethostname truncates it; a failure or an empty name falls back to velmo.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "velmo");
    // E.g. host edge1 with device port 8899 gives the node id edge1:8899.
    c.nodeId = std::string(host) + ":" + std::to_string(options->devicePort);
  }
  // Only a warning: the function still returns true, and the check uses the node id filled in just
  // above.
  if (!CertificateNamesNode(c.tlsCert, c.nodeId)) {
    *warning = "the certificate " + c.tlsCert + " does not name the node id " + c.nodeId +
               " (URI:velmo-node:" + c.nodeId + " or DNS:" + c.nodeId + "): the other nodes will refuse this one";
  }
  if (c.advertise.empty()) c.advertise = "127.0.0.1:" + std::to_string(c.clusterPort);
  return true;
}

bool PrepareClusterRedis(AppOptions* options, std::string* error, std::string* warning) {
  ClusterConfig& c = options->cluster;
  // Without --cluster only the two Redis files are refused here; the other companions are checked
  // by PrepareCluster.
  if (!c.enabled) {
    if (!c.redisPasswordFile.empty() || !c.redisCaFile.empty()) {
      *error = "--cluster-redis-password-file and --cluster-redis-ca belong with --cluster";
      return false;
    }
    return true;
  }
  if (!c.redisUser.empty() && c.redisPasswordFile.empty()) {
    *error = "--cluster names the Redis user " + c.redisUser + ": give its password with --cluster-redis-password-file";
    return false;
  }
  // ReadTokenFile writes its own message into *error, which is then prefixed with the option name.
  if (!c.redisPasswordFile.empty() && !ReadTokenFile(c.redisPasswordFile, &c.redisPassword, error, warning)) {
    *error = "--cluster-redis-password-file: " + *error;
    return false;
  }
  if (!c.redisCaFile.empty()) {
    // The CA file is accepted only when redisTls is set.
    if (!c.redisTls) {
      *error = "--cluster-redis-ca belongs with a rediss:// --cluster";
      return false;
    }
    std::string why;
    // Read with the same loader as the webhook CA, into redisCaPem.
    if (!LoadWebhookCa(c.redisCaFile, &c.redisCaPem, &why)) {
      *error = "--cluster-redis-ca: " + why;
      return false;
    }
  }
  return true;
}

}  // namespace velmo
