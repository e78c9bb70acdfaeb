// Velmo's command line. Defaults are the designed values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "admin/StreamLimits.h"
#include "cluster/ClusterConfig.h"
#include "app/EventWebhook.h"
#include "socketserver/DeviceAllowlistFile.h"

namespace boost::asio::ssl {
class context;
}

namespace velmo {

class CClusterTls;

struct AppOptions {
  bool headless = false;
  std::uint16_t devicePort = 8899;
  std::uint16_t httpPort = 8003;
  std::string httpBind;     // "" = all interfaces
  std::size_t httpMaxConnections = 16384;  // at the cap the connection idle longest makes room
  std::string bindAddress;  // "" = all interfaces
  std::string fileDir;      // "" = the executable's directory
  std::string ledFile;      // "" = "weather.htm" in the file directory
  std::string logFile;      // "" = no log file
  std::string downloadRoot; // "" = the file directory
  unsigned ioThreads = 0;   // device I/O threads; 0 = one per core
  bool proxyProtocol = false;  // device connections start with a PROXY header (behind a load balancer)
  std::chrono::milliseconds proxyHeaderWait{5000};  // not a command-line option: tests shorten it
  // Limits of the device port.
  std::size_t maxPendingBytes = std::size_t{256} * 1024 * 1024;  // unfinished frames, all connections
  int maxDevices = 0;                                               // 0 = no cap
  std::string deviceAllowlistFile;                                  // "" = every SN from anywhere
  // Loaded from deviceAllowlistFile by PrepareDeviceAllowlist (reloaded on SIGHUP).
  std::shared_ptr<CDeviceAllowlistFile> deviceAllowlist;
  // The management port.
  bool adminEnabled = true;             // --admin-port off: false
  std::uint16_t adminPort = 8004;
  std::string adminBind = "127.0.0.1";
  std::string adminTokenFile;           // "" = no token
  std::string adminToken;               // read from adminTokenFile by the program, never from the command line
  AdminStreamLimits adminStreams;       // the event streams' budget; not a command-line option: tests shorten it
  std::size_t adminMaxPerClient = 64;   // connections from one client address
  std::chrono::milliseconds adminHeadTimeout{10000};  // not a command-line option: tests shorten it
  // --admin-tls-cert and --admin-tls-key: the management port speaks HTTPS
  // only; the context is loaded from them by the program (PrepareAdminTls).
  std::string adminTlsCert;
  std::string adminTlsKey;
  std::shared_ptr<boost::asio::ssl::context> adminTls;
  // --event-webhook: where device events are POSTed; none when empty.
  std::optional<WebhookUrl> eventWebhook;
  std::string eventWebhookCaFile;       // --event-webhook-ca; "" = the system's CA store
  WebhookTls webhookTls;                // its certificates, read by PrepareWebhook
  WebhookTiming webhookTiming;  // not a command-line option: tests shorten it
  // --cluster and its companions: one node of a fleet sharing a registry.
  ClusterConfig cluster;
  // Its certificate, key and CA, loaded by PrepareCluster (reloaded on SIGHUP).
  std::shared_ptr<CClusterTls> clusterTls;
  // The inventory (inventory/): --db, its file; relative to the file
  // directory; "off" = no inventory.
  std::string db = "velmo.db";
  int historyDays = 30;                       // --history-days: history and command rows kept this long
  std::int64_t historyMaxRows = 10'000'000;   // --history-max-rows: and at most this many of each
  // Bound of each stage of a wait for a device (API and management port);
  // not a command-line option: tests shorten it.
  std::chrono::milliseconds deviceWait{5000};
};

enum class ParseResult { Run, Help, Version, Error };

// Parses argv into `options`. On Error, `error` holds a one-line message.
ParseResult ParseCommandLine(int argc, const char* const* argv, AppOptions* options, std::string* error);

// Reads the management port's token file and checks that a port reachable
// from the network has a token. Returns false with a one-line `error`;
// `warning` is set for a token file others may read.
bool PrepareAdminAccess(AppOptions* options, std::string* error, std::string* warning);

// With --event-webhook-ca: reads its certificates into webhookTls and checks
// that the webhook is an https:// one. Returns false with a one-line `error`
// (a file that cannot be read or holds no certificate).
bool PrepareWebhook(AppOptions* options, std::string* error);
// With --admin-tls-cert and --admin-tls-key (both or neither): loads the
// certificate and its key into options->adminTls. Returns false with a
// one-line `error` when only one is given, a file cannot be loaded, or the
// management port is off.
bool PrepareAdminTls(AppOptions* options, std::string* error);

// With --cluster: loads the node's certificate, key and the fleet's CA
// (all three required) into clusterTls, fills in the node id and the
// advertised address (127.0.0.1:<cluster port>), and checks that the
// management port (where the fleet's list is asked for) is on. Returns false
// with a one-line `error`; `warning` is set when the certificate does not
// name the node id (the other nodes will refuse it). Without --cluster it
// refuses the cluster's other options.
bool PrepareCluster(AppOptions* options, std::string* error, std::string* warning);

// With --cluster: reads Redis's password file (like a token file) and the
// CA certificates of a rediss:// Redis, and checks that a user named in the
// URL has a password. Returns false with a one-line `error`; `warning` is set
// for a password file others may read. Without --cluster it refuses the
// Redis options.
bool PrepareClusterRedis(AppOptions* options, std::string* error, std::string* warning);

// With --device-allowlist: reads the file. Returns false with a one-line
// `error` (the file and why: unreadable, or the bad line's number).
bool PrepareDeviceAllowlist(AppOptions* options, std::string* error);

// The text printed by --help.
std::string UsageText(const char* program);

}  // namespace velmo
