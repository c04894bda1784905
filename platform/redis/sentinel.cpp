#include "platform/redis/sentinel.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sstream>
#include <utility>

#include "platform/log.h"
#include "platform/redis/reply.h"

namespace platform::redis {
namespace {

namespace log = platform::log;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A subscription silent for this long is asked for a PING, and given up when that gets no
// answer in as long again.
constexpr std::chrono::seconds kQuiet{2};
// The wait before listening on the next sentinel.
constexpr std::chrono::seconds kRetry{1};

Address SentinelAddress(const Address::Endpoint& sentinel) {
  Address address;
  address.host = sentinel.host;
  address.port = sentinel.port;
  return address;
}

std::string HostPort(const std::string& host, const std::string& port) {
  Address address;
  address.host = host;
  address.port = port;
  return address.Display();
}

// The socket of a subscription and the deadline that cancels its reads.
struct Line {
  explicit Line(const asio::any_io_executor& executor) : socket(executor), deadline(executor) {}
  asio::ip::tcp::socket socket;
  asio::steady_timer deadline;
  bool late = false;

  // After `after`, the pending operation is cancelled and `late` says so. The handler holds
  // the line, so that it can run after whoever armed it has gone.
  static void Arm(const std::shared_ptr<Line>& line, Duration after) {
    line->late = false;
    line->deadline.expires_after(after);
    line->deadline.async_wait([line](const boost::system::error_code& ec) {
      if (ec) return;
      line->late = true;
      boost::system::error_code ignored;
      line->socket.cancel(ignored);
    });
  }
};

}  // namespace

Sentinel::Sentinel(asio::any_io_executor executor, Address address, Duration timeout)
    : executor_(std::move(executor)), address_(std::move(address)), timeout_(timeout) {}

void Sentinel::Start() {
  asio::co_spawn(executor_, listen(), [](std::exception_ptr failure) {
    log::PrintException("Redis: sentinel task failed", failure);
  });
}

void Sentinel::OnSwitch(std::function<void()> switched) {
  listeners_.push_back(std::move(switched));
}

void Sentinel::note(const std::string& host, const std::string& port) {
  std::string where = HostPort(host, port);
  if (known_ == where) return;
  known_ = where;
  log::Print("Redis: master " + log::Escape(address_.masterName) + " is at " + log::Escape(where));
}

asio::awaitable<Result<Address>> Sentinel::Master() {
  Error why("no sentinel answered");
  for (const auto& sentinel : address_.sentinels) {
    auto dialed = co_await Conn::Dial(SentinelAddress(sentinel), timeout_);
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
      Address master = address_;
      master.host = reply.elements[0].text;
      master.port = reply.elements[1].text;
      co_return Result<Address>{std::move(master), {}};
    } else {
      why = Error("sentinel " + HostPort(sentinel.host, sentinel.port) + " knows no master " +
                  address_.masterName);
    }
  }
  known_.reset();
  co_return Result<Address>{{}, why};
}

asio::awaitable<void> Sentinel::listen() {
  auto self = shared_from_this();
  asio::steady_timer pause(executor_);
  for (std::size_t next = 0;; ++next) {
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
  auto line = std::make_shared<Line>(executor_);
  asio::ip::tcp::resolver resolver(executor_);
  auto [resolveError, endpoints] =
      co_await resolver.async_resolve(sentinel.host, sentinel.port, kTuple);
  if (resolveError) co_return Error(resolveError.message());
  Line::Arm(line, timeout_);
  auto [connectError, endpoint] = co_await asio::async_connect(line->socket, endpoints, kTuple);
  line->deadline.cancel();
  if (line->late) co_return Error("i/o timeout");
  if (connectError) co_return Error(connectError.message());
  boost::system::error_code ignored;
  line->socket.set_option(asio::socket_base::keep_alive(true), ignored);

  const std::string subscribe = FormatCommand({"SUBSCRIBE", "+switch-master"});
  auto [writeError, written] =
      co_await asio::async_write(line->socket, asio::buffer(subscribe), kTuple);
  if (writeError) co_return Error(writeError.message());

  ReplyReader reader;
  std::array<char, 4096> buffer;
  bool pinged = false;
  for (;;) {
    Line::Arm(line, kQuiet);
    auto [readError, n] = co_await line->socket.async_read_some(asio::buffer(buffer), kTuple);
    line->deadline.cancel();
    if (readError && line->late) {
      if (pinged) co_return Error("no answer to PING");
      pinged = true;
      static const std::string ping = FormatCommand({"PING"});
      auto [pingError, sent] = co_await asio::async_write(line->socket, asio::buffer(ping), kTuple);
      if (pingError) co_return Error(pingError.message());
      continue;
    }
    if (readError) co_return Error(readError.message());
    pinged = false;
    reader.Feed({buffer.data(), n});
    for (;;) {
      auto next = reader.Next();
      if (next.error) co_return next.error;
      if (!next.value) break;
      // ["message", "+switch-master", "<name> <old ip> <old port> <new ip> <new port>"]
      const Reply& reply = *next.value;
      if (reply.type != Reply::Type::kArray || reply.elements.size() != 3 ||
          reply.elements[0].text != "message") {
        continue;
      }
      std::istringstream words(reply.elements[2].text);
      std::string name, oldHost, oldPort, newHost, newPort;
      if (!(words >> name >> oldHost >> oldPort >> newHost >> newPort)) continue;
      if (name != address_.masterName) continue;
      note(newHost, newPort);
      for (auto& switched : listeners_) switched();
    }
  }
}

}  // namespace platform::redis
