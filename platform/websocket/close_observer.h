#pragma once

// Close frames as they come and go, for a caller that counts them.

namespace platform::websocket {

enum class CloseDirection { kSent, kReceived };

// Hears the code of every close frame a connection sent whole or received intact (1005 for
// one without a code). Connections hold a plain pointer to one shared by the endpoint.
class CloseObserver {
 public:
  virtual void Observe(int code, CloseDirection direction) = 0;

 protected:
  ~CloseObserver() = default;
};

}  // namespace platform::websocket
