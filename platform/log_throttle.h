#pragma once

#include <chrono>

namespace platform::log {

// Lets one kind of log line through at most once per interval, so that a cause that comes
// back with every request is named without flooding the log.
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Throttle(Clock::duration interval) : interval_(interval) {}

  // True when a line may be written now; the next may then follow one interval later.
  bool Allow(Clock::time_point now = Clock::now()) {
    if (written_ && now < last_ + interval_) return false;
    written_ = true;
    last_ = now;
    return true;
  }

 private:
  Clock::duration interval_;
  Clock::time_point last_{};
  bool written_ = false;
};

}  // namespace platform::log
