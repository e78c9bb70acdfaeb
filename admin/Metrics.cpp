/*
 * Builds the Prometheus text for the management port's /metrics from a MetricsInput snapshot and
 * from figures this process reads about itself. Family writes a metric's HELP and TYPE lines once,
 * when it is constructed, then one line per Sample into the same ostringstream, so each family's
 * samples follow its own header. Label builds name="value" pairs, which FormatMetrics joins with
 * commas when a sample has two. The optional parts of the input (the fleet registry, command
 * outcomes, the inventory) add their families only when present. The process's own figures are
 * read at call time and come last.
 */
#include "admin/Metrics.h"

#include <sys/resource.h>

#include <cstdio>
#include <sstream>

#include "tools/procstat/ProcStat.h"

namespace velmo {

namespace {

// One metric family: its HELP and TYPE lines, then its samples.
class Family {
 public:
  // The header is written here rather than in Sample, so a family with several labelled samples,
  // or with none, still has exactly one HELP and one TYPE line.
  Family(std::ostringstream& out, const char* name, const char* type, const char* help) : out_(out), name_(name) {
    out_ << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
  }
  // Writes name, suffix, optional {labels}, then the value, so the suffix lands before the labels:
  // "x" with suffix "_bucket" and labels le="1" gives x_bucket{le="1"} 3. Returns the family so
  // calls can be chained.
  Family& Sample(double value, const std::string& labels = "", const char* suffix = "") {
    out_ << name_ << suffix;
    if (!labels.empty()) out_ << '{' << labels << '}';
    out_ << ' ' << Number(value) << '\n';
    return *this;
  }

  // %.17g prints enough significant digits for the text to read back as the same double: 0.5 gives
  // "0.5" and 1e20 gives "1e+20". It also formats the histogram bounds, so a bucket's le label
  // matches the bound exactly.
  static std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
  }

 private:
  std::ostringstream& out_;
  const std::string name_;
};

// Escapes a label value for the exposition format: a backslash or double quote gets a backslash in
// front, and a newline becomes the two characters \n. For example, a"b becomes reason="a\"b".
std::string Label(const char* name, const std::string& value) {
  std::string escaped;
  for (char c : value) {
    if (c == '\\' || c == '"') escaped += '\\';
    if (c == '\n') {
      escaped += "\\n";
      continue;
    }
    escaped += c;
  }
  return std::string(name) + "=\"" + escaped + "\"";
}

}  // namespace

std::string FormatMetrics(const MetricsInput& in) {
  const DeviceTotals& t = in.totals;
  std::ostringstream out;
  Family(out, "velmo_clients", "gauge", "Connections that have not registered an SN.").Sample(in.clients);
  Family(out, "velmo_devices", "gauge", "Connections with a registered SN.").Sample(in.devices);
  Family(out, "velmo_connections_total", "counter", "Device-port connections accepted.").Sample(t.connections);
  {
    Family f(out, "velmo_disconnections_total", "counter",
             "Connections ended, by close reason (0 peer, 1 send, 2 receive, operator).");
    const char* reasons[] = {"0", "1", "2", "operator"};
    // Each disconnect kind's count is paired with the label at the same index of reasons.
    for (int i = 0; i < kDisconnectKinds; ++i) f.Sample(t.disconnections[i], Label("reason", reasons[i]));
  }
  Family(out, "velmo_heartbeats_total", "counter", "Heartbeat frames (-36) received.").Sample(t.heartbeats);
  {
    Family f(out, "velmo_commands_total", "counter",
             "Commands from the HTTP surfaces, by result; and every command of every source by recorded outcome "
             "(a pending command is counted again when delivered or expired).");
    const char* results[] = {"taken", "queued", "offline"};
    for (int i = 0; i < 3; ++i) f.Sample(t.commands[i], Label("result", results[i]));
    // The recorded outcomes share the velmo_commands_total family with the three HTTP results, but
    // use an "outcome" label instead of "result"; without recorded outcomes only the three result
    // samples appear.
    if (in.commandOutcomes) {
      for (int i = 0; i < kCommandStatuses; ++i) {
        f.Sample(static_cast<double>((*in.commandOutcomes)[i]),
                 Label("outcome", CommandStatusName(static_cast<CommandStatus>(i))));
      }
    }
  }
  {
    Family f(out, "velmo_commands_dropped_total", "counter",
             "Command texts answered not taken (2) and then lost, by reason (closed: the connection closed "
             "before the device took them; full: no room in the device's queue within the wait).");
    for (int i = 0; i < kDropReasons; ++i) f.Sample(t.commandsDropped[i], Label("reason", kDropReasonNames[i]));
  }
  {
    // Histogram buckets are cumulative: each le sample counts every wait up to that bound.
    Family f(out, "velmo_command_wait_seconds", "histogram", "How long commands waited to be taken or given up.");
    std::uint64_t cumulative = 0;
    // Example: per-bucket counts 3 and 2, with 1 past the last bound, give le samples 3 and 5,
    // then +Inf 6.
    for (std::size_t i = 0; i < kCommandWaitBuckets.size(); ++i) {
      cumulative += t.commandWaits[i];
      f.Sample(static_cast<double>(cumulative), Label("le", Family::Number(kCommandWaitBuckets[i])), "_bucket");
    }
    // The count past the last bound is read from the array's last element; adding it gives the
    // +Inf bucket.
    cumulative += t.commandWaits.back();
    f.Sample(static_cast<double>(cumulative), Label("le", "+Inf"), "_bucket");
    f.Sample(t.commandWaitSeconds, "", "_sum");
    // The _count is the +Inf total, as the format requires the two to be equal.
    f.Sample(static_cast<double>(cumulative), "", "_count");
  }
  {
    Family f(out, "velmo_relays_total", "counter", "Relays asked for on the device port, by kind.");
    const char* kinds[] = {"command", "query", "post"};
    for (int i = 0; i < 3; ++i) f.Sample(t.relays[i], Label("kind", kinds[i]));
  }
  Family(out, "velmo_upload_bytes_total", "counter", "File bytes received from devices.").Sample(t.uploadBytes);
  Family(out, "velmo_download_bytes_total", "counter", "File bytes sent to devices.").Sample(t.downloadBytes);
  {
    Family f(out, "velmo_http_requests_total", "counter", "HTTP requests, by port and route.");
    // Both ports' routes share one family, told apart by a "port" label as well as the route.
    for (const auto& [route, n] : in.apiRequests) f.Sample(n, Label("port", "api") + "," + Label("route", route));
    for (const auto& [route, n] : in.adminRequests) f.Sample(n, Label("port", "admin") + "," + Label("route", route));
  }
  Family(out, "velmo_event_webhook_delivered_total", "counter", "Device events the event webhook accepted.")
      .Sample(in.webhook.delivered);
  Family(out, "velmo_event_webhook_dropped_total", "counter",
         "Device events given up after the webhook's retries, or not queued because its queue was full.")
      .Sample(in.webhook.dropped);
  // A node outside a fleet has no registry figures, so these families are left out entirely rather
  // than reported as zero.
  if (in.cluster) {
    Family(out, "velmo_cluster_registry_up", "gauge", "1 while the fleet's shared registry (Redis) can be reached.")
        .Sample(in.cluster->up ? 1 : 0);
    Family(out, "velmo_cluster_registry_commands_total", "counter", "Commands this node sent to the registry.")
        .Sample(static_cast<double>(in.cluster->commands));
    Family(out, "velmo_cluster_registry_round_trips_total", "counter",
           "Pipelined exchanges of this node with the registry.")
        .Sample(static_cast<double>(in.cluster->roundTrips));
    Family f(out, "velmo_cluster_tls_handshakes_total", "counter",
             "TLS handshakes with other nodes, by this node's side (connections between nodes are kept).");
    f.Sample(static_cast<double>(in.cluster->handshakesAsClient), Label("side", "client"));
    f.Sample(static_cast<double>(in.cluster->handshakesAsServer), Label("side", "server"));
  }
  if (in.inventory) {
    const InventoryFigures& v = *in.inventory;
    Family(out, "velmo_db_up", "gauge", "1 while the device inventory's file is open and its last batch committed.")
        .Sample(v.healthy ? 1 : 0);
    Family(out, "velmo_db_queue_depth", "gauge", "Inventory records waiting for the writer.")
        .Sample(static_cast<double>(v.queueDepth));
    Family(out, "velmo_db_write_latency_seconds", "gauge",
           "Seconds from an inventory record to its commit, over the recent records.")
        .Sample(v.writeLatencyP99, Label("quantile", "0.99"));
    Family(out, "velmo_db_size_bytes", "gauge", "The inventory's file with its write-ahead log, in bytes.")
        .Sample(static_cast<double>(v.sizeBytes));
    Family(out, "velmo_db_dropped_total", "counter", "Inventory records dropped because the writer's queue was full.")
        .Sample(static_cast<double>(v.dropped));
    Family(out, "velmo_db_failed_total", "counter", "Inventory records lost because the file could not be written.")
        .Sample(static_cast<double>(v.failed));
    // A known count of -1 means the inventory has not been counted yet, so both device gauges are
    // skipped rather than showing -1 or a wrong offline figure.
    if (v.known >= 0) {
      Family(out, "velmo_devices_known", "gauge", "Devices in the inventory: every SN that ever registered.")
          .Sample(static_cast<double>(v.known));
      // Offline is derived as known minus online: 120 known with 80 online gives 40.
      Family(out, "velmo_devices_offline", "gauge", "Devices in the inventory that are not connected.")
          .Sample(static_cast<double>(v.known - v.online));
    }
  }

  // Read from /proc-style data for this process on every call, so each scrape gets current
  // figures.
  const procstat::StatFields stat = procstat::ReadStat("self");
  const long long boot = procstat::BootTime();
  Family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.")
      .Sample(stat.cpuSeconds);
  Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.").Sample(stat.residentBytes);
  Family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.").Sample(stat.virtualBytes);
  // The start time is the boot time plus the process's start offset since boot, and is skipped
  // when either is negative.
  if (boot >= 0 && stat.startSecondsSinceBoot >= 0) {
    Family(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.")
        .Sample(static_cast<double>(boot) + stat.startSecondsSinceBoot);
  }
  Family(out, "process_open_fds", "gauge", "Number of open file descriptors.").Sample(procstat::OpenDescriptors("self"));
  rlimit limit{};
  // Reports the soft limit (rlim_cur), which is the one that caps open descriptors. The family is
  // omitted if getrlimit fails.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    Family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.")
        .Sample(static_cast<double>(limit.rlim_cur));
  }
  return out.str();
}

}  // namespace velmo
