#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace platform::detail {

// A first-in first-out queue that allocates nothing until its first value, so that an idle
// channel costs a few words. Its size is always a power of two, so that a mask wraps it.
template <class T>
class RingQueue {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  T& front() { return slots_[head_]; }

  void push_back(T value) {
    if (count_ == capacity_) Grow();
    slots_[(head_ + count_) & (capacity_ - 1)] = std::move(value);
    ++count_;
  }

  T pop_front() {
    T value = std::move(slots_[head_]);
    slots_[head_] = T{};
    head_ = (head_ + 1) & (capacity_ - 1);
    --count_;
    return value;
  }

 private:
  void Grow() {
    const std::uint32_t capacity = capacity_ == 0 ? 2 : capacity_ * 2;
    auto grown = std::make_unique<T[]>(capacity);
    for (std::uint32_t i = 0; i < count_; ++i)
      grown[i] = std::move(slots_[(head_ + i) & (capacity_ - 1)]);
    slots_ = std::move(grown);
    capacity_ = capacity;
    head_ = 0;
  }

  std::unique_ptr<T[]> slots_;
  std::uint32_t capacity_ = 0;
  std::uint32_t head_ = 0;
  std::uint32_t count_ = 0;
};

}  // namespace platform::detail
