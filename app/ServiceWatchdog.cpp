#include "app/ServiceWatchdog.h"

#include <systemd/sd-daemon.h>

#include <algorithm>

namespace velmo {

CServiceWatchdog::CServiceWatchdog(platform::MessageLoop& loop, ProbeList probes, Notify notify)
    : loop_(loop), probes_(std::move(probes)),
      notify_(notify ? std::move(notify) : Notify([] { sd_notify(0, "WATCHDOG=1"); })) {}

CServiceWatchdog::~CServiceWatchdog() { Stop(); }

std::chrono::microseconds CServiceWatchdog::IntervalFromEnvironment() {
  std::uint64_t usec = 0;
  // > 0 only when WATCHDOG_USEC is set for this very process (WATCHDOG_PID).
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

void CServiceWatchdog::Start(std::chrono::microseconds interval) {
  if (interval.count() <= 0 || timer_ != 0) return;
  const auto half = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(interval / 2),
                             std::chrono::milliseconds(1));
  Round();
  timer_ = loop_.SetTimer(half, [this] { Round(); });
}

void CServiceWatchdog::Stop() {
  if (timer_ != 0) loop_.KillTimer(timer_);
  timer_ = 0;
}

bool CServiceWatchdog::Round() {
  const bool allTurned = first_ || (!refused_ && beats_ && beats_->load() >= expected_);
  first_ = false;
  if (allTurned) notify_();
  // A new round only once the last one is complete: a thread late by more
  // than a round keeps the pings off until it turns.
  if (!allTurned) return false;
  beats_ = std::make_shared<std::atomic<std::size_t>>(0);
  expected_ = 0;
  for (const Probe& probe : probes_()) {
    auto beats = beats_;
    if (probe([beats] { beats->fetch_add(1); })) {
      ++expected_;
    } else {
      refused_ = true;  // a thread that takes no work any more is as good as hung: no ping again
    }
  }
  return true;
}

}  // namespace velmo
