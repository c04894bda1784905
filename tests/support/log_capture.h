#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log.h"

namespace velmora::testing {

// Collects the process's log messages, without their date and time and line feed, for as
// long as it lives; tests can take them or wait for one.
class LogCapture {
 public:
  LogCapture() {
    platform::log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      std::string message(line.substr(20));
      if (!message.empty() && message.back() == '\n') message.pop_back();
      lines_.push_back(std::move(message));
      changed_.notify_all();
    });
  }
  ~LogCapture() { platform::log::SetOutput(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The messages so far, forgotten here.
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  // Waits until `count` messages equal `line`.
  bool WaitFor(const std::string& line, int count = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, limit, [&] { return std::count(lines_.begin(), lines_.end(), line) >= count; });
  }
  // Waits until `count` messages start with `prefix`.
  bool WaitForPrefix(const std::string& prefix, int count,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return std::count_if(lines_.begin(), lines_.end(),
                           [&](const std::string& l) { return l.starts_with(prefix); }) >= count;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace velmora::testing
