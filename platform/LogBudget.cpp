/*
 * Counts lines in one-second windows. Admit rolls the window, shows up to perSecond_ lines and
 * counts the rest in hidden_. When a window rolls over, hidden_ moves into due_, which the next
 * shown line, TakeDue or TakeAll hands out once.
 */
#include "platform/LogBudget.h"

#include <utility>

namespace velmo {

CLogBudget::CLogBudget(std::size_t perSecond, Clock clock) : perSecond_(perSecond), clock_(std::move(clock)) {}

void CLogBudget::Roll(TimePoint now) {
  // Example with perSecond 2 and a window begun at t=0: a line at t=0.9s stays in it, and a line
  // at t=1.0s starts a new window there.
  if (open_ && now - windowStart_ < std::chrono::seconds(1)) return;
  due_ += hidden_;
  hidden_ = 0;
  shown_ = 0;
  open_ = true;
  windowStart_ = now;
}

bool CLogBudget::Admit(std::uint64_t* notShown) {
  if (notShown) *notShown = 0;
  if (perSecond_ == 0) return true;
  Roll(Now());
  if (shown_ >= perSecond_) {
    ++hidden_;
    return false;
  }
  ++shown_;
  if (notShown) *notShown = std::exchange(due_, 0);
  return true;
}

std::uint64_t CLogBudget::TakeDue() {
  if (perSecond_ == 0 || !open_ || (hidden_ == 0 && due_ == 0)) return 0;
  const TimePoint now = Now();
  if (now - windowStart_ >= std::chrono::seconds(1)) {
    // The window has ended; the next line starts a new one.
    due_ += std::exchange(hidden_, 0);
    // With open_ cleared, the next Admit starts its window at its own time instead of extending
    // this one.
    open_ = false;
  }
  return std::exchange(due_, 0);
}

std::uint64_t CLogBudget::TakeAll() {
  const std::uint64_t all = due_ + hidden_;
  due_ = 0;
  hidden_ = 0;
  return all;
}

}  // namespace velmo
