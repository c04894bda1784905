#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/redis/address.h"
#include "platform/redis/conn.h"

namespace platform::redis {

class Sentinel;

struct ClientOptions {
  // Shown by CLIENT LIST, so that an operator can tell the connections apart.
  std::string name;
  // For connecting and for each command of the handshake.
  Duration handshakeTimeout = std::chrono::seconds(2);
  // The wait after a failed attempt starts here and doubles up to the maximum.
  Duration minBackoff = std::chrono::milliseconds(100);
  Duration maxBackoff = std::chrono::seconds(5);
  // A connection proves it is alive: after this long without a byte from the server, and
  // after a call that timed out, it is sent a PING; no reply within pingTimeout ends it,
  // and a new one is made. Together they bound how long a connection that died without a
  // word (a lost NAT entry, a black-holed route) goes unnoticed.
  Duration idleInterval = std::chrono::seconds(2);
  Duration pingTimeout = std::chrono::seconds(1);
  // Runs on each new connection after login, before anything else may use it (to load
  // functions, say); an error gives the connection up.
  std::function<asio::awaitable<Error>(Conn&)> prepare;
  // When set, each connection goes to the master these sentinels name, is checked to be one
  // (ROLE), and is given up when the sentinels announce another or a write is refused as
  // to a replica.
  std::shared_ptr<Sentinel> sentinel;
};

// A connection that is kept: made at Start and made again, with back-off, whenever it fails.
// Logs "Redis: %v" once per failure and "Redis: connected to %s" on each connection made.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(asio::any_io_executor executor, Address address, ClientOptions options);

  void Start();

  // Calls on the current connection; fails as unavailable at once while there is none.
  asio::awaitable<CallResult> Call(std::vector<std::string> args, Duration timeout,
                                   LateReply late = {});
  // The current connection, once there is one.
  asio::awaitable<std::shared_ptr<Conn>> Connection();
  bool Connected() const { return current_ && current_->Open(); }
  const asio::any_io_executor& Executor() const { return executor_; }
  // Connections made after the one before had ended.
  std::uint64_t Reconnections() const { return reconnections_; }
  // Gives up the current connection, as after a reply it cannot trust; it is made again.
  void Drop(Error why);

 private:
  struct Waiter;

  asio::awaitable<void> keepConnected();
  asio::awaitable<Result<std::shared_ptr<Conn>>> connect();
  asio::awaitable<Error> login(Conn& conn);
  void followMaster();

  asio::any_io_executor executor_;
  Address address_;
  ClientOptions options_;
  std::shared_ptr<Conn> current_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  std::uint64_t reconnections_ = 0;
  asio::steady_timer pause_;  // the back-off between attempts
  std::string connectedTo_;   // the server of the connection last made
};

// A call's outcome as one error: the failure, or an error reply.
Error ErrorOf(const CallResult& result);

std::shared_ptr<Client> NewClient(asio::any_io_executor executor, Address address,
                                  ClientOptions options);

}  // namespace platform::redis
