#pragma once

// Task primitives for coroutines on one io_context thread: Channel<T>, WaitAny over
// several sources, Ticker and AsyncMutex. Nothing here locks: every operation runs on the
// one thread, and tasks interleave only at a co_await.

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/quiet.h"

namespace platform {

namespace asio = boost::asio;

// What a take gives: a value with ok set, or ok unset once the channel is closed and every
// value queued before the close has been taken.
template <class T>
struct Received {
  T value{};
  bool ok = false;
};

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

// A first-in first-out queue that allocates nothing until its first value, so that an idle
// channel costs a few words. Its size is always a power of two, so that a mask wraps it.
template <class T>
class RingQueue {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  T& front() { return slots_[head_]; }

  void push_back(T value) {
    if (count_ == slots_.size()) Grow();
    slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(value);
    ++count_;
  }

  T pop_front() {
    T value = std::move(slots_[head_]);
    slots_[head_] = T{};
    head_ = (head_ + 1) & (slots_.size() - 1);
    --count_;
    return value;
  }

 private:
  void Grow() {
    std::vector<T> grown(slots_.empty() ? 4 : slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i)
      grown[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_ = std::move(grown);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// A task suspended in WaitAny or WaitAnyWhenQuiet, subscribed to every source it waits on.
struct Waiter {
  virtual ~Waiter() = default;
  virtual void Wake() = 0;
};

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

// Tells the tasks waiting in WaitAny that a source may have become ready.
// The signals own their waiters: a task suspended in WaitAny is then freed with its sources,
// instead of keeping itself alive through its own resumption handler.
class ReadySignal {
 public:
  void Subscribe(std::shared_ptr<detail::Waiter> waiter) { waiters_.push_back(std::move(waiter)); }
  void Unsubscribe(const detail::Waiter* waiter) {
    std::erase_if(waiters_, [waiter](const auto& w) { return w.get() == waiter; });
  }
  void Notify() {
    for (const auto& waiter : waiters_) waiter->Wake();
  }

 private:
  std::vector<std::shared_ptr<detail::Waiter>> waiters_;
};

// A first-in first-out hand-off of values between tasks with a fixed capacity. With
// capacity 0 a send waits until a taker takes the value. Closed once, by its one designated
// closer; values queued before the close are still taken, then every take yields "closed".
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Puts the value if that needs no wait; reports whether it did.
  bool TrySend(T& value) {
    assert(!closed_ && "send on a closed channel");
    if (!takers_.empty()) {
      takers_.pop_front().Resume(Received<T>{std::move(value), true});
      return true;
    }
    if (buffer_.size() < capacity_) {
      buffer_.push_back(std::move(value));
      signal_.Notify();
      return true;
    }
    return false;
  }
  bool TrySend(T&& value) { return TrySend(value); }

  // Puts the value, waiting while the channel is full (with capacity 0: until a taker takes
  // it). Gives false, without putting, when the channel is closed while the send waits or
  // StopWaitingSenders has been called; sending on a channel already closed is a bug.
  asio::awaitable<bool> Send(T value) {
    if (TrySend(value)) co_return true;
    if (sendersStopped_) co_return false;
    co_return co_await detail::Suspend<void(bool)>([&](detail::Parked<void(bool)> parked) {
      senders_.push_back(Sender{std::move(value), std::move(parked)});
      signal_.Notify();
    });
  }

  // Takes the next value, waiting until there is one or the channel is closed.
  asio::awaitable<Received<T>> Receive() {
    if (auto received = TryReceive()) co_return std::move(*received);
    co_return co_await detail::Suspend<void(Received<T>)>(
        [&](detail::Parked<void(Received<T>)> parked) { takers_.push_back(std::move(parked)); });
  }

  // Takes without waiting: nothing when a take would wait.
  std::optional<Received<T>> TryReceive() {
    if (!buffer_.empty()) {
      Received<T> received{buffer_.pop_front(), true};
      if (!senders_.empty()) {
        Sender sender = senders_.pop_front();
        buffer_.push_back(std::move(sender.value));
        sender.parked.Resume(true);
      }
      return received;
    }
    if (!senders_.empty()) {
      Sender sender = senders_.pop_front();
      sender.parked.Resume(true);
      return Received<T>{std::move(sender.value), true};
    }
    if (closed_) return Received<T>{};
    return std::nullopt;
  }

  void Close() {
    assert(!closed_ && "close of a closed channel");
    closed_ = true;
    while (!takers_.empty()) takers_.pop_front().Resume(Received<T>{});
    ReleaseSenders();
    signal_.Notify();
  }

  // For a taker that stops taking for good: senders waiting for room give up (false), and
  // later sends that would wait give up at once. Values already queued stay queued.
  void StopWaitingSenders() {
    sendersStopped_ = true;
    ReleaseSenders();
  }

  bool Closed() const { return closed_; }
  std::size_t Size() const { return buffer_.size(); }
  bool Ready() const { return !buffer_.empty() || !senders_.empty() || closed_; }
  ReadySignal& Signal() { return signal_; }

 private:
  struct Sender {
    T value{};
    detail::Parked<void(bool)> parked;
  };

  void ReleaseSenders() {
    while (!senders_.empty()) senders_.pop_front().parked.Resume(false);
  }

  std::size_t capacity_;
  bool closed_ = false;
  bool sendersStopped_ = false;
  detail::RingQueue<T> buffer_;
  detail::RingQueue<Sender> senders_;
  detail::RingQueue<detail::Parked<void(Received<T>)>> takers_;
  ReadySignal signal_;
};

// A periodic tick whose ticks do not pile up: while a tick waits to be taken, later ticks
// are dropped.
class Ticker {
 public:
  using Duration = std::chrono::steady_clock::duration;

  Ticker(asio::any_io_executor executor, Duration period)
      : state_(std::make_shared<State>(std::move(executor), period)) {
    state_->next = std::chrono::steady_clock::now();
    Arm(state_);
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker() { Stop(); }

  void Stop() {
    state_->stopped = true;
    state_->timer.cancel();
  }

  // Takes the waiting tick, if there is one.
  bool TryTake() { return std::exchange(state_->pending, false); }
  bool Ready() const { return state_->pending; }
  ReadySignal& Signal() { return state_->signal; }

 private:
  struct State {
    State(asio::any_io_executor executor, Duration period) : timer(executor), period(period) {}
    asio::steady_timer timer;
    Duration period;
    std::chrono::steady_clock::time_point next;
    bool pending = false;
    bool stopped = false;
    ReadySignal signal;
  };

  // The timer's handler keeps the state alive until the ticker is stopped.
  static void Arm(std::shared_ptr<State> state) {
    state->next += state->period;
    state->timer.expires_at(state->next);
    state->timer.async_wait([state](boost::system::error_code) {
      if (state->stopped) return;
      state->pending = true;
      state->signal.Notify();
      Arm(state);
    });
  }

  std::shared_ptr<State> state_;
};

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

// An exclusive lock for tasks: a task waiting for it suspends, the thread never blocks.
// Waiting tasks get the lock in the order in which they asked for it.
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_) mutex_->Unlock();
    }

   private:
    AsyncMutex* mutex_;
  };

  asio::awaitable<Guard> Lock() {
    if (locked_) {
      // Unlock hands the lock straight to the first waiter, so it stays taken meanwhile.
      co_await detail::Suspend<void()>(
          [&](detail::Parked<void()> parked) { waiters_.push_back(std::move(parked)); });
    }
    locked_ = true;
    co_return Guard(this);
  }

  bool Locked() const { return locked_; }

 private:
  void Unlock() {
    if (waiters_.empty()) {
      locked_ = false;
    } else {
      waiters_.pop_front().Resume();
    }
  }

  bool locked_ = false;
  detail::RingQueue<detail::Parked<void()>> waiters_;
};

}  // namespace platform
