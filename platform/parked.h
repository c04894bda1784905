#pragma once

// How a task primitive suspends a coroutine and later resumes it.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "platform/quiet.h"

namespace platform {

namespace asio = boost::asio;

namespace detail {

// A suspended task: the handler that resumes it and the executor it runs on.
template <class Signature>
struct Parked {
  using Handler = asio::any_completion_handler<Signature>;

  Parked() = default;
  Parked(asio::any_io_executor executor, Handler handler)
      : executor(std::move(executor)), handler(std::move(handler)) {}
  Parked(Parked&&) = default;
  // Boost 1.81's any_completion_handler move-assignment recurses; swap is sound.
  Parked& operator=(Parked&& other) noexcept {
    executor = std::move(other.executor);
    Handler(std::move(other.handler)).swap(handler);
    return *this;
  }

  asio::any_io_executor executor;
  Handler handler;

  explicit operator bool() const { return static_cast<bool>(handler); }

  // Resumes the task by posting its handler, so that nothing runs inside the caller.
  template <class... Args>
  void Resume(Args... args) {
    Quiet& quiet = Quiet::Of(executor);
    quiet.HandOffPosted();
    asio::post(executor,
               [&quiet, handler = std::move(handler), ... args = std::move(args)]() mutable {
                 quiet.HandOffRan();
                 std::move(handler)(std::move(args)...);
               });
  }

  // Resumes the task at once, inside the caller.
  template <class... Args>
  void ResumeHere(Args... args) {
    std::move(handler)(std::move(args)...);
  }
};

// Suspends the calling coroutine; `park` receives what resumes it.
template <class Signature, class Park>
auto Suspend(Park&& park) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      [&park](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        park(Parked<Signature>{executor, std::move(handler)});
      },
      asio::use_awaitable);
}

}  // namespace detail

}  // namespace platform
