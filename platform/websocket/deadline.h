#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace platform::websocket {

// Cancels the socket operation in progress when its deadline passes: Arm before starting
// it and bind the operation to the slot it gives; Disarm once it has finished. Cheaper than
// racing a timer per operation, which matters for the read every idle connection keeps
// pending.
class OperationDeadline {
 public:
  explicit OperationDeadline(const boost::asio::any_io_executor& executor);

  boost::asio::cancellation_slot Arm(std::chrono::steady_clock::time_point deadline);
  // True when the deadline passed and cancelled the operation.
  bool Disarm();

 private:
  // Outlives the connection while a timer handler may still run.
  struct State {
    boost::asio::cancellation_signal signal;
    std::uint64_t generation = 0;  // tells a stale expiry from the current one
    bool expired = false;
  };

  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace platform::websocket
