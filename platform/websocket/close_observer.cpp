/*
 * Keeps one process-wide observer value, set with SetCloseObserver and read back with
 * GetCloseObserver; null until set.
 */
#include "platform/websocket/close_observer.h"

namespace platform::websocket {
namespace {

CloseObserver observer = nullptr;

}  // namespace

void SetCloseObserver(CloseObserver next) {
  observer = next;
}

CloseObserver GetCloseObserver() {
  return observer;
}

}  // namespace platform::websocket
