// CLogBudget: how many lines of one kind may be shown each second.
//
// A peer that sends as fast as it can must not write the log as fast as it
// can. The budget admits `perSecond` lines in each window of one second (a
// window starts with the first line after the previous one ended); lines
// beyond are counted, not shown, and their number is handed out once that
// window has ended, so the owner writes at most one "not shown" line a
// second, just before the next line it shows (or when it checks with
// TakeDue or TakeAll).
//
// Thread safety: none; the owner's thread only (a connection's I/O thread,
// the HTTP thread). The clock is injectable for tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace velmo {

class CLogBudget {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // `perSecond` 0: every line is shown. An empty `clock`: the steady clock.
  explicit CLogBudget(std::size_t perSecond, Clock clock = {});

  // One line would be logged now. Returns whether it may be shown. When the
  // lines not shown in windows that have ended are to be reported now,
  // `*notShown` gets their number (once; 0 otherwise): the owner writes that
  // line before this one.
  bool Admit(std::uint64_t* notShown);
  // The lines not shown in windows that have ended, once (0 when none is due).
  std::uint64_t TakeDue();
  // Every line not shown so far, ended window or not, once (at the end).
  std::uint64_t TakeAll();

  std::size_t PerSecond() const { return perSecond_; }

 private:
  TimePoint Now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  // Starts a new window when the current one has ended at `now`.
  void Roll(TimePoint now);

  std::size_t perSecond_;
  Clock clock_;
  bool open_ = false;        // a window has begun
  TimePoint windowStart_{};  // of the current window
  std::size_t shown_ = 0;    // lines shown in the current window
  std::uint64_t hidden_ = 0;  // lines not shown in the current window
  std::uint64_t due_ = 0;     // lines not shown in ended windows, not yet reported
};

}  // namespace velmo
