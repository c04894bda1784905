#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/redis/address.h"
#include "platform/redis/reply.h"

namespace platform::redis {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;

// Why a call has no reply.
enum class Failure {
  kNone,
  kUnavailable,  // no connection, or it ended before the reply came
  kTimedOut,     // no reply in time; the command may still have run
};

struct CallResult {
  Reply reply;
  Failure failure = Failure::kNone;
  Error error;  // what went wrong, when failure is set
};

// One connection to a Redis server. Commands are pipelined: each call writes its command at
// once, and replies are matched to commands in the order they were sent. A call that times
// out keeps its place in that order until its late reply comes, which is then dropped, so a
// reply is never given to the wrong call.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Connects to the first of the host's addresses that accepts, within `timeout`.
  static asio::awaitable<Result<std::shared_ptr<Conn>>> Dial(const Address& address,
                                                             Duration timeout);

  explicit Conn(asio::ip::tcp::socket socket);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Callers build `args` before the co_await: GCC 12 rejects a braced list of literals
  // inside a co_await expression ("array used as initializer").
  asio::awaitable<CallResult> Call(std::vector<std::string> args, Duration timeout);

  // Ends the connection; every call still waiting fails as unavailable, with `why`.
  void Close(Error why);
  bool Open() const { return open_; }
  // Waits until the connection has ended; gives why.
  asio::awaitable<Error> Ended();

 private:
  struct Pending;
  struct EndWaiter;

  void start();
  asio::awaitable<void> readLoop();
  void write(std::string command);
  void flush();

  asio::ip::tcp::socket socket_;
  ReplyReader reader_;
  std::deque<std::shared_ptr<Pending>> pending_;  // in the order the commands were sent
  std::string queued_;                            // commands not yet handed to the socket
  std::string writing_;                           // the bytes of the write in progress
  bool open_ = true;
  Error why_;
  std::vector<std::shared_ptr<EndWaiter>> endWaiters_;
};

}  // namespace platform::redis
