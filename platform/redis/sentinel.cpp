/*
 * Finds the master through its sentinels and follows it. Master dials each sentinel in turn on a
 * short-lived connection and asks once. listen, started by Start, loops forever: it subscribes to
 * switch announcements on one sentinel at a time and moves on after a pause whenever that
 * connection ends. Both paths record the master through note, so known_ is shared between them,
 * and announcements also run the OnSwitch listeners. Start needs the Sentinel already owned by a
 * shared_ptr, since listen calls shared_from_this.
 */
#include "platform/redis/sentinel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sstream>
#include <utility>

#include "platform/log.h"
#include "platform/redis/client.h"
#include "platform/redis/reply.h"

namespace platform::redis {
namespace {

namespace log = platform::log;

// as_tuple keeps the pause's wait from throwing on error or cancellation; its result is ignored.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A subscription silent for this long is asked for a PING, and given up when that gets no
// answer in as long again.
constexpr std::chrono::seconds kQuiet{2};
// The wait before listening on the next sentinel.
constexpr std::chrono::seconds kRetry{1};

// Only host, port and tls are set; the other fields of Address keep their defaults.
Address SentinelAddress(const Address::Endpoint& sentinel, bool tls) {
  Address address;
  address.host = sentinel.host;
  address.port = sentinel.port;
  address.tls = tls;
  return address;
}

std::string HostPort(const std::string& host, const std::string& port) {
  Address address;
  address.host = host;
  address.port = port;
  return address.Display();
}

}  // namespace

Sentinel::Sentinel(asio::any_io_executor executor, Address address, Duration timeout,
                   std::shared_ptr<asio::ssl::context> tls)
    : executor_(std::move(executor)),
      address_(std::move(address)),
      timeout_(timeout),
      tls_(std::move(tls)) {}

void Sentinel::Start() {
  asio::co_spawn(executor_, listen(), [](std::exception_ptr failure) {
    log::PrintException("Redis: sentinel task failed", failure);
  });
}

void Sentinel::OnSwitch(std::function<void()> switched) {
  listeners_.push_back(std::move(switched));
}

// Logs only when the Display form differs from the last one, so repeated answers naming the same
// master stay quiet.
void Sentinel::note(const std::string& host, const std::string& port) {
  std::string where = HostPort(host, port);
  if (known_ == where) return;
  known_ = where;
  log::Print("Redis: master " + log::Escape(address_.masterName) + " is at " + log::Escape(where));
}

asio::awaitable<Result<Address>> Sentinel::Master() {
  Error why("no sentinel answered");
  // Each failure overwrites why, so the error returned is the last sentinel's.
  for (const auto& sentinel : address_.sentinels) {
    auto dialed =
        co_await Conn::Dial(SentinelAddress(sentinel, address_.tls), timeout_, tls_.get());
    if (dialed.error) {
      why = dialed.error;
      continue;
    }
    std::vector<std::string> ask{"SENTINEL", "get-master-addr-by-name", address_.masterName};
    CallResult result = co_await dialed.value->Call(std::move(ask), timeout_);
    dialed.value->Close(Error("asked"));
    const Reply& reply = result.reply;
    if (result.failure != Failure::kNone) {
      why = result.error;
    } else if (reply.IsError()) {
      why = Error(reply.text);
    } else if (reply.type == Reply::Type::kArray && reply.elements.size() == 2 &&
               reply.elements[0].IsText() && reply.elements[1].IsText()) {
      note(reply.elements[0].text, reply.elements[1].text);
      // Copies the whole address so the master keeps its name, sentinels and tls setting, then
      // takes the host and port the sentinel gave.
      Address master = address_;
      master.host = reply.elements[0].text;
      master.port = reply.elements[1].text;
      co_return Result<Address>{std::move(master), {}};
    } else {
      why = Error("sentinel " + HostPort(sentinel.host, sentinel.port) + " knows no master " +
                  address_.masterName);
    }
  }
  // No sentinel named a master, so Known() is false until one does.
  known_.reset();
  co_return Result<Address>{{}, why};
}

asio::awaitable<void> Sentinel::listen() {
  // Keeps the Sentinel alive for the endless loop, which also keeps valid the `this` captured by
  // the push handler.
  auto self = shared_from_this();
  asio::steady_timer pause(executor_);
  for (std::size_t next = 0;; ++next) {
    // Rotates round the list: with three sentinels, passes 0, 1, 2 and 3 use sentinels 0, 1, 2 and
    // 0.
    const auto& sentinel = address_.sentinels[next % address_.sentinels.size()];
    Error why = co_await subscribe(sentinel);
    log::Print("Redis: sentinel " + HostPort(sentinel.host, sentinel.port) + ": " +
               log::Escape(why.Message()));
    pause.expires_after(kRetry);
    co_await pause.async_wait(kTuple);
  }
}

// Listens on one sentinel until its connection fails; gives why.
asio::awaitable<Error> Sentinel::subscribe(const Address::Endpoint& sentinel) {
  auto dialed = co_await Conn::Dial(SentinelAddress(sentinel, address_.tls), timeout_, tls_.get());
  if (dialed.error) co_return dialed.error;
  std::shared_ptr<Conn> conn = dialed.value;
  // ["message", "+switch-master", "<name> <old ip> <old port> <new ip> <new port>"]
  conn->OnPush([this](const Reply& reply) {
    // The reply to SUBSCRIBE itself goes to the Call; only later pushes arrive here, and anything
    // but a three-element "message" is ignored.
    if (reply.type != Reply::Type::kArray || reply.elements.size() != 3 ||
        reply.elements[0].text != "message") {
      return;
    }
    std::istringstream words(reply.elements[2].text);
    std::string name, oldHost, oldPort, newHost, newPort;
    // Fewer than five words drops the message. For "mymaster h1 6379 h2 6380", the new master is
    // h2 on port 6380.
    if (!(words >> name >> oldHost >> oldPort >> newHost >> newPort)) return;
    if (name != address_.masterName) return;
    note(newHost, newPort);
    // Listeners run on every announcement for this master, even when note found the address
    // unchanged.
    for (auto& switched : listeners_) switched();
  });
  std::vector<std::string> subscribe{"SUBSCRIBE", "+switch-master"};
  if (Error error = ErrorOf(co_await conn->Call(std::move(subscribe), timeout_))) {
    conn->Close(error);
    co_return error;
  }
  // A PING after silence proves the sentinel is still there (it is answered while
  // subscribed too).
  conn->Watch(kQuiet, kQuiet);
  // Whatever ends the connection, an unanswered PING included, becomes the reason that listen
  // logs.
  co_return co_await conn->Ended();
}

}  // namespace platform::redis
