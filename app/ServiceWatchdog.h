// CServiceWatchdog: systemd's watchdog (WatchdogSec= in the unit) fed only
// while Velmo's threads are alive. Every round it posts a heartbeat to each
// watched thread (the device I/O threads, the HTTP API's thread); at the next
// round it sends "WATCHDOG=1" only when every heartbeat of the round before
// has run, and the window thread, which runs the rounds, has turned too. A
// thread that hangs (a dead lock, a handler that never returns) stops the
// pings, and systemd kills and restarts Velmo after the interval.
//
// Rounds come every half interval (systemd's advice), so a ping goes out at
// least once per interval while all is well.
//
// Thread map: owned by the window thread (the message loop's), which runs
// Start, Stop and Round; the heartbeats run on the watched threads and only
// touch their round's shared counter. Thread safety: the window thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "platform/MessageLoop.h"

namespace velmo {

class CServiceWatchdog {
 public:
  // Queues `beat` to run on a watched thread; returns false when it cannot
  // be queued (the thread is gone).
  using Probe = std::function<bool(std::function<void()> beat)>;
  // The probes of the threads to watch now, asked afresh each round (the
  // I/O threads start with the device server).
  using ProbeList = std::function<std::vector<Probe>()>;
  // Sends the ping; the default is sd_notify "WATCHDOG=1".
  using Notify = std::function<void()>;

  CServiceWatchdog(platform::MessageLoop& loop, ProbeList probes, Notify notify = nullptr);
  ~CServiceWatchdog();  // Stop()
  CServiceWatchdog(const CServiceWatchdog&) = delete;
  CServiceWatchdog& operator=(const CServiceWatchdog&) = delete;

  // The interval systemd asked for (WATCHDOG_USEC for this process), or zero
  // when the watchdog is off (not under systemd, no WatchdogSec=).
  static std::chrono::microseconds IntervalFromEnvironment();

  // Window thread: a round now, then one every `interval` / 2 until Stop().
  // Does nothing for a zero interval.
  void Start(std::chrono::microseconds interval);
  void Stop();

  // Window thread: one round (what the timer runs; tests call it directly).
  // Pings when every heartbeat of the previous round has run (the first
  // round pings: nothing could have hung yet), then posts this round's. A
  // heartbeat a probe could not queue stops the pings for good (its thread
  // has gone). Returns whether it pinged.
  bool Round();

 private:
  platform::MessageLoop& loop_;
  const ProbeList probes_;
  const Notify notify_;
  platform::TimerId timer_ = 0;
  bool first_ = true;
  // The round in flight: heartbeats expected and those that have run.
  std::size_t expected_ = 0;
  bool refused_ = false;  // a probe could not queue its heartbeat
  std::shared_ptr<std::atomic<std::size_t>> beats_;
};

}  // namespace velmo
