#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/redis/address.h"
#include "platform/redis/reply.h"

namespace boost::asio::ssl {
class context;
}

namespace platform::redis {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;

// Why a call has no reply.
enum class Failure {
  kNone,
  kUnavailable,  // never sent: no connection, or it ended before the command went out
  kTimedOut,     // no reply in time; the command may still have run
  kUnanswered,   // sent, and the connection ended before its reply: it may have run
};

struct CallResult {
  Reply reply;
  Failure failure = Failure::kNone;
  Error error;  // what went wrong, when failure is set
};

// Given the reply that came for a call after the call had timed out.
using LateReply = std::function<void(const Reply&)>;

// One connection to a Redis server. Commands are pipelined: the calls of one pass of the
// loop go out together in one write, and replies are matched to commands in the order they
// were sent. A call that times out keeps its place in that order until its late reply comes,
// which then goes to the call's `late` handler, if any, and no further, so a reply is never
// given to the wrong call.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Connects to the first of the host's addresses that accepts, within `timeout`. With
  // `address.tls`, the TLS handshake is made within that time too, through `tls`, and the
  // server's certificate must name the host.
  static asio::awaitable<Result<std::shared_ptr<Conn>>> Dial(const Address& address,
                                                             Duration timeout,
                                                             asio::ssl::context* tls = nullptr);

  struct TlsStream;
  explicit Conn(asio::ip::tcp::socket socket);
  Conn(const asio::any_io_executor& executor, std::unique_ptr<TlsStream> tls);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Callers build `args` before the co_await: GCC 12 rejects a braced list of literals
  // inside a co_await expression ("array used as initializer").
  asio::awaitable<CallResult> Call(std::vector<std::string> args, Duration timeout,
                                   LateReply late = {});

  // Proves the connection alive from now on: after `idle` without a byte from the server,
  // and after any call that times out, a PING goes out; no reply to it within
  // `pingTimeout` ends the connection. A command that may block on the server for longer
  // than `idle` does not belong on a watched connection.
  void Watch(Duration idle, Duration pingTimeout);
  // Hands replies that no command asked for (the messages of a subscription) to `push`
  // instead of ending the connection over them.
  void OnPush(std::function<void(const Reply&)> push) { push_ = std::move(push); }

  // Ends the connection, with `why`: calls whose command went out fail as unanswered, the
  // others as unavailable.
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
  void awaitSilence();
  void probe();

  // What a TLS connection's bytes go through; none on a plain one.
  asio::ip::tcp::socket& transport();

  asio::ip::tcp::socket socket_;    // unused with TLS: the stream has its own
  std::unique_ptr<TlsStream> tls_;  // set with TLS
  ReplyReader reader_;
  std::deque<std::shared_ptr<Pending>> pending_;  // in the order the commands were sent
  // How many of pending_, from the front, had their command handed to the socket.
  std::size_t sent_ = 0;
  std::string queued_;   // commands not yet handed to the socket
  std::string writing_;  // the bytes of the write in progress
  bool flushPosted_ = false;
  bool open_ = true;
  Error why_;
  std::vector<std::shared_ptr<EndWaiter>> endWaiters_;

  // Watching, once Watch was called.
  std::unique_ptr<asio::steady_timer> silence_;
  Duration idle_{};
  Duration pingTimeout_{};
  std::chrono::steady_clock::time_point lastHeard_;
  bool probing_ = false;
  std::function<void(const Reply&)> push_;
};

}  // namespace platform::redis
