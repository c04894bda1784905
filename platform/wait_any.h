#pragma once

// Waiting on several channels at once: the select of the tasks.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "platform/parked.h"
#include "platform/ready_signal.h"

namespace platform {

namespace asio = boost::asio;

namespace detail {

// The index of one ready source, chosen uniformly at random among those ready.
template <class Random, class... Sources>
std::optional<std::size_t> PickReady(Random& random, Sources&... sources) {
  const std::array<bool, sizeof...(Sources)> ready{sources.Ready()...};
  std::size_t readyCount = 0;
  for (bool r : ready) readyCount += r;
  if (readyCount == 0) return std::nullopt;
  std::size_t pick = std::uniform_int_distribution<std::size_t>(0, readyCount - 1)(random);
  for (std::size_t i = 0; i < ready.size(); ++i) {
    if (ready[i] && pick-- == 0) return i;
  }
  return std::nullopt;
}

// WaitAny's: the task checks its sources again when it resumes.
struct PlainWaiter : Waiter {
  Parked<void()> parked;

  void Wake() override {
    if (parked) parked.Resume();
  }
};

}  // namespace detail

// Waits until at least one channel is ready and gives the index of one ready channel, chosen
// uniformly at random among those ready. The caller then takes from it without waiting
// (TryReceive), before its next co_await.
template <class Random, class... Sources>
asio::awaitable<std::size_t> WaitAny(Random& random, Sources&... sources) {
  for (;;) {
    if (std::optional<std::size_t> index = detail::PickReady(random, sources...)) co_return *index;
    auto owned = std::make_shared<detail::PlainWaiter>();
    detail::PlainWaiter* waiter = owned.get();
    (sources.Signal().Subscribe(owned), ...);
    owned.reset();
    co_await detail::Suspend<void()>(
        [waiter](detail::Parked<void()> parked) { waiter->parked = std::move(parked); });
    (sources.Signal().Unsubscribe(waiter), ...);
  }
}

}  // namespace platform
