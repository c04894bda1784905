#pragma once

#include <cstddef>
#include <memory>

namespace platform::websocket {

// The connections' read buffers, lent while a connection holds bytes it has not yet
// consumed, so that an idle connection holds none. Spare buffers are kept per thread for
// reuse, up to a bound.
class ReadBuffers {
 public:
  static constexpr std::size_t kSize = 1024;
  using Buffer = std::unique_ptr<char[]>;

  static Buffer Take();
  static void Give(Buffer buffer);
};

}  // namespace platform::websocket
