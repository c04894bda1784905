#pragma once

#include <functional>

namespace platform::http {

// What a listener reports as it serves, for a caller that counts it. Either member may be
// left empty. Both are called on the thread that serves the connections.
struct ServerEvents {
  // An answer went out whole, with its status; interim 1xx answers are not answers here.
  std::function<void(int status)> answered;
  // Accepting failed for want of a resource (descriptors, memory) and now waits to retry.
  std::function<void()> acceptBackedOff;
};

}  // namespace platform::http
