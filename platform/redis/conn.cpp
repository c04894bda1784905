#include "platform/redis/conn.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <utility>

#include "platform/parked.h"

namespace platform::redis {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16384;

// "connection refused", as network error messages carry it.
std::string Describe(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

struct Conn::Pending {
  explicit Pending(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  detail::Parked<void(CallResult)> caller;  // empty once the call has given up
};

struct Conn::EndWaiter {
  detail::Parked<void(Error)> parked;
};

asio::awaitable<Result<std::shared_ptr<Conn>>> Conn::Dial(const Address& address,
                                                          Duration timeout) {
  auto executor = co_await asio::this_coro::executor;
  const std::string where = "dial tcp " + address.Display() + ": ";

  asio::ip::tcp::resolver resolver(executor);
  auto [resolveError, endpoints] =
      co_await resolver.async_resolve(address.host, address.port, kTuple);
  if (resolveError)
    co_return Result<std::shared_ptr<Conn>>{{}, Error(where + Describe(resolveError))};

  asio::ip::tcp::socket socket(executor);
  asio::steady_timer deadline(executor);
  bool late = false;
  deadline.expires_after(timeout);
  deadline.async_wait([&socket, &late](const boost::system::error_code& ec) {
    if (ec) return;
    late = true;
    socket.close();
  });
  auto [connectError, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  deadline.cancel();
  if (late) co_return Result<std::shared_ptr<Conn>>{{}, Error(where + "i/o timeout")};
  if (connectError)
    co_return Result<std::shared_ptr<Conn>>{{}, Error(where + Describe(connectError))};

  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto conn = std::make_shared<Conn>(std::move(socket));
  conn->start();
  co_return Result<std::shared_ptr<Conn>>{conn, {}};
}

Conn::Conn(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

Conn::~Conn() {
  Close(Error("connection dropped"));
}

void Conn::start() {
  asio::co_spawn(socket_.get_executor(), readLoop(), asio::detached);
}

asio::awaitable<CallResult> Conn::Call(std::vector<std::string> args, Duration timeout) {
  if (!open_) co_return CallResult{{}, Failure::kUnavailable, why_};
  auto pending = std::make_shared<Pending>(socket_.get_executor());
  pending_.push_back(pending);
  write(FormatCommand(args));
  pending->timer.expires_after(timeout);
  co_return co_await detail::Suspend<void(CallResult)>(
      [&](detail::Parked<void(CallResult)> caller) {
        pending->caller = std::move(caller);
        pending->timer.async_wait(
            [weak = std::weak_ptr<Pending>(pending)](const boost::system::error_code& ec) {
              auto late = weak.lock();
              if (ec || !late || !late->caller) return;
              late->caller.Resume(CallResult{{}, Failure::kTimedOut, Error("no reply in time")});
            });
      });
}

void Conn::Close(Error why) {
  if (!open_) return;
  open_ = false;
  why_ = std::move(why);
  boost::system::error_code ignored;
  socket_.close(ignored);
  for (auto& pending : std::exchange(pending_, {})) {
    pending->timer.cancel();
    if (pending->caller) pending->caller.Resume(CallResult{{}, Failure::kUnavailable, why_});
  }
  for (auto& waiter : std::exchange(endWaiters_, {})) waiter->parked.Resume(why_);
}

asio::awaitable<Error> Conn::Ended() {
  if (!open_) co_return why_;
  auto waiter = std::make_shared<EndWaiter>();
  endWaiters_.push_back(waiter);
  co_return co_await detail::Suspend<void(Error)>(
      [&](detail::Parked<void(Error)> parked) { waiter->parked = std::move(parked); });
}

asio::awaitable<void> Conn::readLoop() {
  auto self = shared_from_this();
  std::array<char, kReadChunk> buffer;
  while (open_) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) {
      Close(Error(ec == asio::error::eof ? "connection closed by the server"
                                         : "read: " + Describe(ec)));
      co_return;
    }
    reader_.Feed({buffer.data(), n});
    for (;;) {
      auto next = reader_.Next();
      if (next.error) {
        Close(next.error);
        co_return;
      }
      if (!next.value) break;
      if (pending_.empty()) {
        Close(Error("a reply that no command asked for"));
        co_return;
      }
      std::shared_ptr<Pending> pending = std::move(pending_.front());
      pending_.pop_front();
      pending->timer.cancel();
      if (pending->caller)
        pending->caller.Resume(CallResult{std::move(*next.value), Failure::kNone, {}});
    }
  }
}

void Conn::write(std::string command) {
  queued_ += command;
  if (writing_.empty()) flush();
}

// One write at a time; commands that arrive meanwhile go out together in the next.
void Conn::flush() {
  if (!open_ || queued_.empty()) return;
  writing_ = std::exchange(queued_, {});
  asio::async_write(socket_, asio::buffer(writing_),
                    [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                      self->writing_.clear();
                      if (ec) {
                        self->Close(Error("write: " + Describe(ec)));
                        return;
                      }
                      self->flush();
                    });
}

}  // namespace platform::redis
