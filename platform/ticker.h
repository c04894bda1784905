#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "platform/ready_signal.h"

namespace platform {

// A periodic tick whose ticks do not pile up: while a tick waits to be taken, later ticks
// are dropped.
class Ticker {
 public:
  using Duration = std::chrono::steady_clock::duration;

  Ticker(boost::asio::any_io_executor executor, Duration period);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker() { Stop(); }

  void Stop();

  // Takes the waiting tick, if there is one.
  bool TryTake();
  bool Ready() const { return state_->pending; }
  ReadySignal& Signal() { return state_->signal; }

 private:
  struct State {
    State(boost::asio::any_io_executor executor, Duration period)
        : timer(executor), period(period) {}
    boost::asio::steady_timer timer;
    Duration period;
    std::chrono::steady_clock::time_point next;
    bool pending = false;
    bool stopped = false;
    ReadySignal signal;
  };

  // The timer's handler keeps the state alive until the ticker is stopped.
  static void Arm(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace platform
