#pragma once

#include <cstddef>
#include <memory>

namespace platform {

// Allocates exactly the size asked for. Bound to a long-lived operation's handler, it keeps
// Asio from handing that operation a block recycled from a far larger one (Asio keeps freed
// operation blocks per thread and reuses any that is large enough).
template <class T>
struct ExactAllocator {
  using value_type = T;

  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) {}

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }

  template <class U>
  bool operator==(const ExactAllocator<U>&) const {
    return true;
  }
};

}  // namespace platform
