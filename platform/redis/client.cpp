#include "platform/redis/client.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "platform/log.h"
#include "platform/parked.h"

namespace platform::redis {

namespace log = platform::log;

struct Client::Waiter {
  detail::Parked<void()> parked;
};

Error ErrorOf(const CallResult& result) {
  if (result.failure != Failure::kNone) return result.error;
  if (result.reply.IsError()) return Error(result.reply.text);
  return {};
}

Client::Client(asio::any_io_executor executor, Address address, ClientOptions options)
    : executor_(std::move(executor)), address_(std::move(address)), options_(std::move(options)) {}

std::shared_ptr<Client> NewClient(asio::any_io_executor executor, Address address,
                                  ClientOptions options) {
  return std::make_shared<Client>(std::move(executor), std::move(address), std::move(options));
}

void Client::Start() {
  asio::co_spawn(executor_, keepConnected(), [](std::exception_ptr failure) {
    log::PrintException("Redis: connection task failed", failure);
  });
}

asio::awaitable<CallResult> Client::Call(std::vector<std::string> args, Duration timeout,
                                         LateReply late) {
  if (!Connected()) co_return CallResult{{}, Failure::kUnavailable, Error("not connected")};
  // The connection may end while the call waits; the call keeps it alive till then.
  std::shared_ptr<Conn> conn = current_;
  co_return co_await conn->Call(std::move(args), timeout, std::move(late));
}

asio::awaitable<std::shared_ptr<Conn>> Client::Connection() {
  // A connection that has just ended stays current until the connecting task resumes.
  while (!Connected()) {
    auto waiter = std::make_shared<Waiter>();
    waiters_.push_back(waiter);
    co_await detail::Suspend<void()>(
        [&](detail::Parked<void()> parked) { waiter->parked = std::move(parked); });
  }
  co_return current_;
}

void Client::Drop(Error why) {
  if (current_) current_->Close(std::move(why));
}

asio::awaitable<void> Client::keepConnected() {
  auto self = shared_from_this();
  asio::steady_timer pause(executor_);
  Duration backoff = options_.minBackoff;
  bool connectedBefore = false;
  for (;;) {
    auto dialed = co_await Conn::Dial(address_, options_.handshakeTimeout);
    Error error = dialed.error;
    if (!error) {
      error = co_await login(*dialed.value);
      if (error) dialed.value->Close(error);
    }
    if (error) {
      log::Print("Redis: " + log::Escape(error.Message()));
      pause.expires_after(backoff);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      backoff = std::min(backoff * 2, options_.maxBackoff);
      continue;
    }

    backoff = options_.minBackoff;
    if (connectedBefore) ++reconnections_;
    connectedBefore = true;
    current_ = std::move(dialed.value);
    current_->Watch(options_.idleInterval, options_.pingTimeout);
    log::Print("Redis: connected to " + address_.Display());
    for (auto& waiter : std::exchange(waiters_, {})) waiter->parked.Resume();

    Error why = co_await current_->Ended();
    current_.reset();
    log::Print("Redis: " + log::Escape(why.Message()));
  }
}

asio::awaitable<Error> Client::login(Conn& conn) {
  std::vector<std::vector<std::string>> steps;
  if (!address_.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!address_.user.empty()) auth.push_back(address_.user);
    auth.push_back(address_.password);
    steps.push_back(std::move(auth));
  }
  if (address_.database != 0) steps.push_back({"SELECT", std::to_string(address_.database)});
  if (!options_.name.empty()) steps.push_back({"CLIENT", "SETNAME", options_.name});
  for (auto& step : steps) {
    if (Error error = ErrorOf(co_await conn.Call(std::move(step), options_.handshakeTimeout))) {
      co_return error;
    }
  }
  if (options_.prepare) co_return co_await options_.prepare(conn);
  co_return Error();
}

}  // namespace platform::redis
