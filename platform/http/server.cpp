/*
 * ListenAndServe opens the listener, wraps its descriptor in an Asio acceptor, and runs AcceptLoop
 * until accepting fails. AcceptLoop calls accept4 directly. It waits for readability when nothing
 * is pending and retries at once after errors of a single connection. After resource errors it
 * backs off, doubling the delay each time. Each accepted socket gets its own ServeConnection
 * coroutine on the same executor, sharing router, heads and events by reference.
 */
#include "platform/http/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <exception>

#include "platform/http/connection.h"
#include "platform/http/listen.h"
#include "platform/http/net_error.h"
#include "platform/log.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

// The back-off delays start at 5 ms and stop growing at one second.
constexpr milliseconds kFirstRetryDelay{5};
constexpr milliseconds kMaxRetryDelay{1000};

// Failures that say nothing about the listener: accepting again may well succeed.
bool Temporary(int error) {
  // These are the descriptor, buffer and memory shortages that a pause may relieve.
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ETIMEDOUT:
      return true;
  }
  return false;
}

// Errors of one connection that went away before it was taken, or of an interrupted call:
// taking the next one at once is right.
bool Retry(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
  }
  return false;
}

std::string DelayText(milliseconds delay) {
  // 1000 ms gives "1s" and 20 ms gives "20ms".
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

asio::awaitable<Error> AcceptLoop(tcp::acceptor& acceptor, tcp protocol, const std::string& address,
                                  const Router& router, HeadBudget& heads,
                                  const ServerEvents* events) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  milliseconds delay{0};
  for (;;) {
    // The peer address is not asked for here. SOCK_NONBLOCK suits Asio's reactor, and SOCK_CLOEXEC
    // keeps the descriptor from child processes.
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      // Nothing is pending: the loop waits until the listener is readable, and a failed wait ends
      // serving.
      if (error == EAGAIN || error == EWOULDBLOCK) {
        auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Error("accept tcp " + address + ": " + ec.message());
        continue;
      }
      // The loop retries at once, and any back-off delay is left as it was.
      if (Retry(error)) continue;
      // Any other error ends the loop and is ListenAndServe's result.
      if (!Temporary(error)) {
        co_return Error("accept tcp " + address + ": accept4: " + ErrnoText(error));
      }
      // The delays run 5, 10, 20 ... 640 ms, then stay at 1000 ms.
      delay = delay.count() == 0 ? kFirstRetryDelay : std::min(delay * 2, kMaxRetryDelay);
      log::Print("http: Accept error: accept tcp " + address + ": accept4: " + ErrnoText(error) +
                 "; retrying in " + DelayText(delay));
      if (events && events->acceptBackedOff) events->acceptBackedOff();
      timer.expires_after(delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // A success resets the back-off, so the next failure waits 5 ms again.
    delay = milliseconds{0};

    tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    // Small answers and WebSocket frames should leave at once.
    socket.set_option(tcp::no_delay(true), ec);
    // The completion handler only logs an exception that escapes a connection; the accept loop
    // goes on.
    asio::co_spawn(
        executor, ServeConnection(std::move(socket), router, heads, events),
        [](std::exception_ptr failure) { log::PrintException("http: connection", failure); });
    // Let the connections already open run between accepts of a burst.
    co_await asio::post(executor, asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<Error> ListenAndServe(std::string addr, const Router& router, HeadBudget& heads,
                                      const ServerEvents* events) {
  Result<Listener> listener = Listen(addr);
  if (listener.error) co_return listener.error;

  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  // The Listener's family picks the protocol the acceptor and accepted sockets are assigned with.
  const tcp protocol = listener.value.family == AF_INET6 ? tcp::v6() : tcp::v4();
  acceptor.assign(protocol, listener.value.fd, ec);
  if (ec) {
    ::close(listener.value.fd);
    co_return Error("listen tcp " + addr + ": " + ec.message());
  }
  // The Listener's own address, such as "[::]:8080", goes into accept error texts.
  co_return co_await AcceptLoop(acceptor, protocol, listener.value.address, router, heads, events);
}

}  // namespace platform::http
