#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// The hash for maps keyed by text that peers choose. The standard library's string hash is
// the same in every process, so ids that share one hash can be computed offline and turn
// every lookup into a walk down one chain. This one is SipHash-2-4, a keyed function built
// against exactly that, under a key drawn at random when the process starts.
struct KeyedHash {
  // Not noexcept on purpose: libstdc++'s unordered containers then keep each key's hash
  // beside it instead of hashing keys again on every rehash and bucket walk.
  std::size_t operator()(std::string_view text) const;
};

}  // namespace platform
