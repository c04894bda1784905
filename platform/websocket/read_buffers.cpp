#include "platform/websocket/read_buffers.h"

#include <utility>
#include <vector>

namespace platform::websocket {
namespace {

// Enough for every connection that reads in one turn of a busy loop; beyond that, spares
// go back to the allocator.
constexpr std::size_t kKeptSpares = 256;

std::vector<ReadBuffers::Buffer>& Spares() {
  thread_local std::vector<ReadBuffers::Buffer> spares;
  return spares;
}

}  // namespace

ReadBuffers::Buffer ReadBuffers::Take() {
  std::vector<Buffer>& spares = Spares();
  if (spares.empty()) return std::make_unique_for_overwrite<char[]>(kSize);
  Buffer buffer = std::move(spares.back());
  spares.pop_back();
  return buffer;
}

void ReadBuffers::Give(Buffer buffer) {
  std::vector<Buffer>& spares = Spares();
  if (buffer && spares.size() < kKeptSpares) spares.push_back(std::move(buffer));
}

}  // namespace platform::websocket
