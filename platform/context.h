#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace platform {

// What a caller hands down with a request: an optional deadline and an optional
// cancellation flag. Operations that cannot block may accept one and ignore it.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<std::atomic<bool>> cancelled;

  // A context with neither a deadline nor a way to be cancelled.
  static Context Background() { return {}; }
};

}  // namespace platform
