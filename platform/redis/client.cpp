/*
 * Keeps one Redis connection alive for its callers. Start spawns keepConnected, which loops:
 * connect asks the sentinels for the master when there are any, dials and logs in, then the
 * connection becomes current_, its waiters from Connection are resumed, and the loop waits for it
 * to end before dialling again with back-off. Call runs on current_ and fails at once when there
 * is none, while Connection waits for one. The pause_ timer is shared by the back-off and by the
 * sentinel's switch callback, which cancels it to retry at once. Start must be called on a Client
 * held by a shared_ptr, as NewClient makes, since it uses shared_from_this.
 */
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
#include "platform/redis/sentinel.h"

namespace platform::redis {

namespace log = platform::log;

struct Client::Waiter {
  detail::Parked<void()> parked;
};

Error ErrorOf(const CallResult& result) {
  // A transport failure wins over the reply; an error reply becomes an Error carrying the server's
  // text.
  if (result.failure != Failure::kNone) return result.error;
  if (result.reply.IsError()) return Error(result.reply.text);
  return {};
}

Client::Client(asio::any_io_executor executor, Address address, ClientOptions options)
    : executor_(std::move(executor)),
      address_(std::move(address)),
      options_(std::move(options)),
      pause_(executor_) {}

std::shared_ptr<Client> NewClient(asio::any_io_executor executor, Address address,
                                  ClientOptions options) {
  return std::make_shared<Client>(std::move(executor), std::move(address), std::move(options));
}

void Client::Start() {
  if (options_.sentinel) followMaster();
  // A task that throws is only logged; the connection is not kept after that.
  asio::co_spawn(executor_, keepConnected(), [](std::exception_ptr failure) {
    log::PrintException("Redis: connection task failed", failure);
  });
}

asio::awaitable<CallResult> Client::Call(std::vector<std::string> args, Duration timeout,
                                         LateReply late) {
  if (!Connected()) co_return CallResult{{}, Failure::kUnavailable, Error("not connected")};
  // The connection may end while the call waits; the call keeps it alive till then.
  std::shared_ptr<Conn> conn = current_;
  CallResult result = co_await conn->Call(std::move(args), timeout, std::move(late));
  // The master it was connected to has been demoted: find the new one.
  if (options_.sentinel && result.reply.IsError() && result.reply.text.starts_with("READONLY") &&
      conn == current_) {
    // Only a connection that is still current is dropped, so a late READONLY from an old one
    // leaves a newer one alone.
    Drop(Error(result.reply.text));
  }
  co_return result;
}

asio::awaitable<std::shared_ptr<Conn>> Client::Connection() {
  // A connection that has just ended stays current until the connecting task resumes.
  while (!Connected()) {
    // The loop checks again after each wake-up because the resumption is posted, and the
    // connection may end before the waiter runs.
    auto waiter = std::make_shared<Waiter>();
    waiters_.push_back(waiter);
    co_await detail::Suspend<void()>(
        [&](detail::Parked<void()> parked) { waiter->parked = std::move(parked); });
  }
  co_return current_;
}

void Client::Drop(Error why) {
  // Closing ends the connection's Ended wait in keepConnected, which then dials again; with no
  // connection this does nothing.
  if (current_) current_->Close(std::move(why));
}

void Client::followMaster() {
  // The callback holds only a weak pointer, so the sentinel does not keep the client alive.
  options_.sentinel->OnSwitch([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->Drop(Error("the sentinels switched the master"));
    self->pause_.cancel();  // try the new master at once
  });
}

// Dials the server, or the master the sentinels name, and logs in.
asio::awaitable<Result<std::shared_ptr<Conn>>> Client::connect() {
  using Outcome = Result<std::shared_ptr<Conn>>;
  // A copy, so that the master the sentinels name does not replace the configured address; login
  // still takes the credentials from address_.
  Address target = address_;
  if (options_.sentinel) {
    auto master = co_await options_.sentinel->Master();
    if (master.error) co_return Outcome{{}, master.error};
    target = std::move(master.value);
  }
  auto dialed = co_await Conn::Dial(target, options_.handshakeTimeout);
  if (dialed.error) co_return dialed;
  Error error = co_await login(*dialed.value);
  if (error) {
    // A connection that fails login is closed here, since no one else holds it.
    dialed.value->Close(error);
    co_return Outcome{{}, error};
  }
  connectedTo_ = target.Display();
  co_return dialed;
}

asio::awaitable<void> Client::keepConnected() {
  auto self = shared_from_this();
  Duration backoff = options_.minBackoff;
  bool connectedBefore = false;
  for (;;) {
    auto dialed = co_await connect();
    if (Error error = dialed.error) {
      log::Print("Redis: " + log::Escape(error.Message()));
      pause_.expires_after(backoff);
      // as_tuple turns a cancelled wait into a value, so a cancel from followMaster only ends the
      // pause early without throwing.
      co_await pause_.async_wait(asio::as_tuple(asio::use_awaitable));
      // With the defaults the waits go 100, 200, 400, 800, 1600, 3200 ms, then stay at 5 s, since
      // 6400 ms is capped.
      backoff = std::min(backoff * 2, options_.maxBackoff);
      continue;
    }

    backoff = options_.minBackoff;
    // Every connection after the first counts, including the first success after failed attempts.
    if (connectedBefore) ++reconnections_;
    connectedBefore = true;
    current_ = std::move(dialed.value);
    // The watch starts before the waiters resume, so the connection is watched before any of them
    // can use it.
    current_->Watch(options_.idleInterval, options_.pingTimeout);
    log::Print("Redis: connected to " + connectedTo_);
    // The list is emptied before resuming; each waiter runs later from the queue, since Resume
    // posts its handler.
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
    // "AUTH password" for the default user, "AUTH user password" otherwise.
    if (!address_.user.empty()) auth.push_back(address_.user);
    auth.push_back(address_.password);
    steps.push_back(std::move(auth));
  }
  if (address_.database != 0) steps.push_back({"SELECT", std::to_string(address_.database)});
  if (!options_.name.empty()) steps.push_back({"CLIENT", "SETNAME", options_.name});
  for (auto& step : steps) {
    // The first step that fails ends the login with its error, and the steps after it are not
    // sent.
    if (Error error = ErrorOf(co_await conn.Call(std::move(step), options_.handshakeTimeout))) {
      co_return error;
    }
  }
  if (options_.sentinel) {
    std::vector<std::string> role{"ROLE"};
    CallResult result = co_await conn.Call(std::move(role), options_.handshakeTimeout);
    if (Error error = ErrorOf(result)) co_return error;
    const auto& reply = result.reply;
    // With sentinels the server must say it is a master, so that a replica left behind by a switch
    // is not used.
    if (reply.elements.empty() || reply.elements[0].text != "master") {
      co_return Error("not a master: ROLE says " +
                      (reply.elements.empty() ? std::string("nothing") : reply.elements[0].text));
    }
  }
  // prepare runs last, after login and the role check, and its error becomes the login's.
  if (options_.prepare) co_return co_await options_.prepare(conn);
  co_return Error();
}

}  // namespace platform::redis
