#pragma once

// Close frames as they come and go, for a caller that counts them.

namespace platform::websocket {

enum class CloseDirection { kSent, kReceived };

// Called with the code of every close frame a connection sent whole or received intact
// (1005 for one without a code). A plain function: connections keep no per-connection hook.
using CloseObserver = void (*)(int code, CloseDirection direction);

// For every connection of the process; set at start-up, before connections are served.
// nullptr (the default) observes nothing.
void SetCloseObserver(CloseObserver observer);
CloseObserver GetCloseObserver();

}  // namespace platform::websocket
