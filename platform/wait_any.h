#pragma once

// Waiting on several sources at once (Channels, Tickers): the select of the tasks.

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <tuple>
#include <utility>

#include "platform/parked.h"
#include "platform/quiet.h"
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

// Waits until at least one source (a Channel or a Ticker) is ready and gives the index of
// one ready source, chosen uniformly at random among those ready. The caller then takes
// from it without waiting (TryReceive, TryTake), before its next co_await.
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

namespace detail {

// WaitAnyWhenQuiet's. The task has no frame of its own while it waits, which matters to a
// writer idle for hours: this object alone stands for it, and picks what the task gets.
template <class Random, class... Sources>
class QuietWaiter : public Waiter, public Quiet::Task {
 public:
  QuietWaiter(Random& random, std::function<bool()> instead, Parked<void(std::size_t)> parked,
              Sources&... sources)
      : random_(random),
        instead_(std::move(instead)),
        parked_(std::move(parked)),
        quiet_(Quiet::Of(parked_.executor)),
        sources_(&sources...) {}
  // Gone with its sources before its deferred wake: the task is dropped unresumed.
  ~QuietWaiter() override {
    if (Deferred()) quiet_.Withdraw(this);
  }

  void Wake() override {
    if (parked_) quiet_.Defer(parked_.executor, this);
  }

  // Resuming may destroy this waiter: nothing here touches it afterwards.
  void RunWhenQuiet() override {
    if (!parked_ || (instead_ && instead_())) return;
    const std::size_t index = std::apply(
        [this](auto*... sources) {
          return PickReady(random_, *sources...).value_or(sizeof...(Sources));
        },
        sources_);
    Parked<void(std::size_t)> parked = std::move(parked_);
    std::apply([this](auto*... sources) { (sources->Signal().Unsubscribe(this), ...); }, sources_);
    parked.ResumeHere(index);
  }

 private:
  Random& random_;
  std::function<bool()> instead_;
  Parked<void(std::size_t)> parked_;
  Quiet& quiet_;
  std::tuple<Sources*...> sources_;
};

}  // namespace detail

// WaitAny for a task that does better to take several values at once. Once a source is
// ready, the task is woken only when the tasks handing values to one another have settled
// (Quiet), and then `instead` runs first: it may deal with what is ready without the task
// being resumed, and gives true when the task is to wait on. When it gives false, the task
// resumes and gets the index of a ready source, chosen as WaitAny does, or the number of
// sources when none is ready any more. An empty `instead` counts as giving false.
template <class Random, class... Sources>
asio::awaitable<std::size_t> WaitAnyWhenQuiet(Random& random, std::function<bool()> instead,
                                              Sources&... sources) {
  // The initiation runs when the result is awaited: it holds pointers to what outlives the
  // wait, and takes `instead` as an argument, which the result keeps.
  auto initiation = [random = &random, ... sources = &sources](auto handler,
                                                               std::function<bool()> instead) {
    auto executor = asio::get_associated_executor(handler);  // before the handler moves
    detail::Parked<void(std::size_t)> parked(std::move(executor), std::move(handler));
    auto waiter = std::make_shared<detail::QuietWaiter<Random, Sources...>>(
        *random, std::move(instead), std::move(parked), *sources...);
    (sources->Signal().Subscribe(waiter), ...);
    if ((sources->Ready() || ...)) waiter->Wake();
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::size_t)>(
      std::move(initiation), asio::use_awaitable, std::move(instead));
}

}  // namespace platform
