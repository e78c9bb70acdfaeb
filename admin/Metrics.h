// The management port's /metrics: Velmo's counters and the process's usual
// figures in the Prometheus text format (version 0.0.4).
// Thread safety: no state; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "socketserver/CommandLedger.h"
#include "socketserver/DeviceCounters.h"

namespace velmo {

// The event webhook's totals.
struct WebhookTotals {
  std::uint64_t delivered = 0;  // events the webhook accepted
  std::uint64_t dropped = 0;    // given up after the retries, or not queued (full)
};

// One node of a fleet: the shared registry's state and use.
struct RegistryFigures {
  bool up = false;
  std::uint64_t commands = 0;    // Redis commands sent
  std::uint64_t roundTrips = 0;  // pipelined exchanges with Redis
  // TLS handshakes with other nodes: this node as the client, as the server.
  std::uint64_t handshakesAsClient = 0;
  std::uint64_t handshakesAsServer = 0;
};

// The device inventory's store (inventory/InventoryStore.h).
struct InventoryFigures {
  bool healthy = false;             // open, and the last batch committed
  std::size_t queueDepth = 0;       // records waiting for the writer
  double writeLatencyP99 = 0;       // seconds from a record to its commit
  std::uint64_t sizeBytes = 0;      // the file with its -wal
  std::uint64_t dropped = 0;        // records refused: the queue was full
  std::uint64_t failed = 0;         // records lost: the file could not be written
  std::int64_t known = -1;          // devices in the inventory (-1: not counted yet)
  std::int64_t online = -1;         // of them online
};

struct MetricsInput {
  int clients = 0;  // the window's two counters
  int devices = 0;
  DeviceTotals totals;
  // Requests by route, of the HTTP API and of the management port.
  std::map<std::string, std::uint64_t> apiRequests;
  std::map<std::string, std::uint64_t> adminRequests;
  WebhookTotals webhook;
  std::optional<RegistryFigures> cluster;
  // Commands by recorded outcome (CommandStatus order), when they are recorded.
  std::optional<std::array<std::uint64_t, kCommandStatuses>> commandOutcomes;
  std::optional<InventoryFigures> inventory;  // none with --db off
};

// The exposition text for `input` and this process's figures.
std::string FormatMetrics(const MetricsInput& input);

}  // namespace velmo
