#include "platform/redis/conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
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

// The kernel's own check of a quiet connection, beneath the PING of a watched one: the
// first probe after 10 s of silence, then one every 5 s, and 3 unanswered end it. The
// system's default waits two hours before the first.
using KeepIdle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
using KeepInterval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
using KeepCount = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
constexpr int kKeepIdleSeconds = 10;
constexpr int kKeepIntervalSeconds = 5;
constexpr int kKeepCount = 3;

// "connection refused", as network error messages carry it.
std::string Describe(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

struct Conn::TlsStream {
  TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context)
      : stream(std::move(socket), context) {}
  asio::ssl::stream<asio::ip::tcp::socket> stream;
};

struct Conn::Pending {
  explicit Pending(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  detail::Parked<void(CallResult)> caller;  // empty once the call has given up
  LateReply late;
};

namespace {

// What a connect attempt's deadline touches. The deadline's handler holds it, because the
// handler may run after Dial has returned: when the deadline expires in the same pass as
// the connect completes, cancelling it cannot recall the handler already queued.
struct ConnectAttempt {
  explicit ConnectAttempt(const asio::any_io_executor& executor) : socket(executor) {}
  asio::ip::tcp::socket socket;
  std::unique_ptr<Conn::TlsStream> tls;  // once the TLS handshake has begun
  bool late = false;

  void Close() {
    boost::system::error_code ignored;
    (tls ? tls->stream.next_layer() : socket).close(ignored);
  }
};

// Asks the server's certificate to name `host`: its DNS name, or its IP address when the
// host is one. A name also goes to the server (SNI), for servers that hold several.
void VerifyName(SSL* ssl, const std::string& host) {
  boost::system::error_code notAnAddress;
  asio::ip::make_address(host, notAnAddress);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (notAnAddress) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  }
}

// Why a handshake failed: the certificate check's own reason when it was that.
std::string HandshakeFailure(SSL* ssl, const boost::system::error_code& ec) {
  long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified);
  }
  return Describe(ec);
}

}  // namespace

struct Conn::EndWaiter {
  detail::Parked<void(Error)> parked;
};

asio::awaitable<Result<std::shared_ptr<Conn>>> Conn::Dial(const Address& address, Duration timeout,
                                                          asio::ssl::context* tls) {
  auto executor = co_await asio::this_coro::executor;
  const std::string where = "dial tcp " + address.Display() + ": ";

  asio::ip::tcp::resolver resolver(executor);
  auto [resolveError, endpoints] =
      co_await resolver.async_resolve(address.host, address.port, kTuple);
  if (resolveError)
    co_return Result<std::shared_ptr<Conn>>{{}, Error(where + Describe(resolveError))};

  auto attempt = std::make_shared<ConnectAttempt>(executor);
  asio::steady_timer deadline(executor);
  deadline.expires_after(timeout);
  deadline.async_wait([attempt](const boost::system::error_code& ec) {
    if (ec) return;
    attempt->late = true;
    attempt->Close();
  });
  auto [connectError, endpoint] = co_await asio::async_connect(attempt->socket, endpoints, kTuple);
  if (attempt->late) co_return Result<std::shared_ptr<Conn>>{{}, Error(where + "i/o timeout")};
  if (connectError) {
    deadline.cancel();
    co_return Result<std::shared_ptr<Conn>>{{}, Error(where + Describe(connectError))};
  }

  asio::ip::tcp::socket& socket = attempt->socket;
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  socket.set_option(KeepIdle(kKeepIdleSeconds), ignored);
  socket.set_option(KeepInterval(kKeepIntervalSeconds), ignored);
  socket.set_option(KeepCount(kKeepCount), ignored);
  if (!address.tls) {
    deadline.cancel();
    auto conn = std::make_shared<Conn>(std::move(socket));
    conn->start();
    co_return Result<std::shared_ptr<Conn>>{conn, {}};
  }

  if (tls == nullptr) co_return Result<std::shared_ptr<Conn>>{{}, Error("tls: no context")};
  attempt->tls = std::make_unique<TlsStream>(std::move(socket), *tls);
  SSL* ssl = attempt->tls->stream.native_handle();
  VerifyName(ssl, address.host);
  auto [handshakeError] =
      co_await attempt->tls->stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  deadline.cancel();
  if (attempt->late) co_return Result<std::shared_ptr<Conn>>{{}, Error("tls: i/o timeout")};
  if (handshakeError) {
    co_return Result<std::shared_ptr<Conn>>{{},
                                            Error("tls handshake with " + address.Display() + ": " +
                                                  HandshakeFailure(ssl, handshakeError))};
  }
  auto conn = std::make_shared<Conn>(executor, std::move(attempt->tls));
  conn->start();
  co_return Result<std::shared_ptr<Conn>>{conn, {}};
}

Conn::Conn(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

Conn::Conn(const asio::any_io_executor& executor, std::unique_ptr<TlsStream> tls)
    : socket_(executor), tls_(std::move(tls)) {}

asio::ip::tcp::socket& Conn::transport() {
  return tls_ ? tls_->stream.next_layer() : socket_;
}

Conn::~Conn() {
  Close(Error("connection dropped"));
}

void Conn::start() {
  asio::co_spawn(transport().get_executor(), readLoop(), asio::detached);
}

asio::awaitable<CallResult> Conn::Call(std::vector<std::string> args, Duration timeout,
                                       LateReply late) {
  if (!open_) co_return CallResult{{}, Failure::kUnavailable, why_};
  auto pending = std::make_shared<Pending>(socket_.get_executor());
  pending->late = std::move(late);
  pending_.push_back(pending);
  write(FormatCommand(args));
  pending->timer.expires_after(timeout);
  co_return co_await detail::Suspend<void(CallResult)>(
      [&](detail::Parked<void(CallResult)> caller) {
        pending->caller = std::move(caller);
        pending->timer.async_wait([weak = std::weak_ptr<Pending>(pending),
                                   conn = weak_from_this()](const boost::system::error_code& ec) {
          auto late = weak.lock();
          if (ec || !late || !late->caller) return;
          late->caller.Resume(CallResult{{}, Failure::kTimedOut, Error("no reply in time")});
          // A server that is slow and one that is gone look alike until it answers a PING.
          if (auto self = conn.lock()) self->probe();
        });
      });
}

void Conn::Close(Error why) {
  if (!open_) return;
  open_ = false;
  why_ = std::move(why);
  boost::system::error_code ignored;
  transport().close(ignored);
  if (silence_) silence_->cancel();
  std::size_t sent = std::exchange(sent_, 0);
  for (auto& pending : std::exchange(pending_, {})) {
    pending->timer.cancel();
    // A command that went out may have run; only one that never did was surely not.
    Failure failure = sent > 0 ? Failure::kUnanswered : Failure::kUnavailable;
    if (sent > 0) --sent;
    if (pending->caller) pending->caller.Resume(CallResult{{}, failure, why_});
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
    auto [ec, n] = tls_ ? co_await tls_->stream.async_read_some(asio::buffer(buffer), kTuple)
                        : co_await socket_.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) {
      Close(Error(ec == asio::error::eof ? "connection closed by the server"
                                         : "read: " + Describe(ec)));
      co_return;
    }
    if (silence_) lastHeard_ = std::chrono::steady_clock::now();
    reader_.Feed({buffer.data(), n});
    for (;;) {
      auto next = reader_.Next();
      if (next.error) {
        Close(next.error);
        co_return;
      }
      if (!next.value) break;
      if (pending_.empty()) {
        if (push_) {
          push_(*next.value);
          continue;
        }
        Close(Error("a reply that no command asked for"));
        co_return;
      }
      std::shared_ptr<Pending> pending = std::move(pending_.front());
      pending_.pop_front();
      if (sent_ > 0) --sent_;
      pending->timer.cancel();
      if (pending->caller) {
        pending->caller.Resume(CallResult{std::move(*next.value), Failure::kNone, {}});
      } else if (pending->late) {
        pending->late(*next.value);
      }
    }
  }
}

// The commands of one pass of the loop go out in one write: the flush is posted behind the
// handlers already queued, which may add commands of their own.
void Conn::write(std::string command) {
  queued_ += command;
  if (!writing_.empty() || flushPosted_) return;
  flushPosted_ = true;
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->flushPosted_ = false;
    self->flush();
  });
}

// One write at a time; commands that arrive meanwhile go out together in the next.
void Conn::flush() {
  if (!open_ || queued_.empty()) return;
  writing_ = std::exchange(queued_, {});
  sent_ = pending_.size();
  auto written = [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
    self->writing_.clear();
    if (ec) {
      self->Close(Error("write: " + Describe(ec)));
      return;
    }
    self->flush();
  };
  if (tls_) {
    asio::async_write(tls_->stream, asio::buffer(writing_), std::move(written));
  } else {
    asio::async_write(socket_, asio::buffer(writing_), std::move(written));
  }
}

void Conn::Watch(Duration idle, Duration pingTimeout) {
  idle_ = idle;
  pingTimeout_ = pingTimeout;
  silence_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
  lastHeard_ = std::chrono::steady_clock::now();
  awaitSilence();
}

// The timer is set once per stretch of silence rather than once per reply; when it goes
// off, it is set again from the last byte heard, or the silence is long enough to probe.
void Conn::awaitSilence() {
  if (!open_ || !silence_) return;
  silence_->expires_at(lastHeard_ + idle_);
  silence_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || !self->open_) return;
    if (std::chrono::steady_clock::now() < self->lastHeard_ + self->idle_) {
      self->awaitSilence();
    } else {
      self->probe();
    }
  });
}

void Conn::probe() {
  if (!open_ || !silence_ || probing_) return;
  probing_ = true;
  auto check = [](std::shared_ptr<Conn> self) -> asio::awaitable<void> {
    std::vector<std::string> ping{"PING"};
    CallResult result = co_await self->Call(std::move(ping), self->pingTimeout_);
    self->probing_ = false;
    if (result.failure == Failure::kTimedOut) {
      self->Close(Error("no reply to PING in time"));
      co_return;
    }
    self->awaitSilence();
  };
  asio::co_spawn(socket_.get_executor(), check(shared_from_this()), asio::detached);
}

}  // namespace platform::redis
