#include "platform/http/connection.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <chrono>
#include <memory>
#include <string>

#include "platform/ascii.h"
#include "platform/http/head_budget.h"
#include "platform/http/path.h"
#include "platform/http/request_parser.h"
#include "platform/http/response.h"
#include "platform/http/router.h"
#include "platform/log.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr std::size_t kReadChunk = 4096;
// After an answer that ends the connection, how long the peer may go on sending before
// the socket is closed; closing with unread data would reset the connection and could
// destroy the answer before the peer reads it.
constexpr std::chrono::milliseconds kLinger{500};

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

std::string PeerAddress(const tcp::socket& socket) {
  boost::system::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "";
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string port = std::to_string(peer.port());
  return address.is_v6() ? "[" + address.to_string() + "]:" + port
                         : address.to_string() + ":" + port;
}

// A short reason for a request the parser refused; empty when none says more than
// "Bad Request".
std::string BadRequestReason(beast::error_code ec) {
  using beast::http::error;
  if (ec == error::bad_method || ec == error::bad_target || ec == error::bad_version) {
    return "malformed request line";
  }
  if (ec == error::bad_field || ec == error::bad_value || ec == error::bad_obs_fold ||
      ec == error::bad_line_ending) {
    return "malformed header";
  }
  if (ec == error::bad_content_length || ec == error::multiple_content_length) {
    return "invalid Content-Length";
  }
  if (ec == error::bad_transfer_encoding) return "invalid Transfer-Encoding";
  if (ec == error::bad_chunk || ec == error::bad_chunk_extension) {
    return "malformed chunked encoding";
  }
  return "";
}

std::string BadRequest(const std::string& reason) {
  return reason.empty() ? "400 Bad Request" : "400 Bad Request: " + reason;
}

bool ValidHost(std::string_view host) {
  for (unsigned char c : host) {
    bool ok = std::isalnum(c) ||
              (c < 0x80 && std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) !=
                               std::string_view::npos);
    if (!ok) return false;
  }
  return true;
}

// What makes a parsed head unservable, or empty.
std::string HeadProblem(const Request& request, const RequestParser& parser) {
  auto hosts = request.Values("Host");
  if (request.version >= 11 && hosts.empty() && request.method != "CONNECT") {
    return "missing required Host header";
  }
  if (hosts.size() == 1 && !ValidHost(hosts[0])) return "malformed Host header";
  if (hosts.size() > 1) return "too many Host headers";
  if (!PercentEscapesValid(SplitTarget(request.target).path)) return "malformed request line";
  // Without chunked as the final coding the body's end cannot be known.
  if (!request.Values("Transfer-Encoding").empty() && !parser.chunked()) {
    return "invalid Transfer-Encoding";
  }
  return "";
}

class Connection {
 public:
  Connection(tcp::socket socket, const Router& router, HeadBudget& heads,
             const ServerEvents* events)
      : socket_(std::make_unique<tcp::socket>(std::move(socket))),
        router_(router),
        heads_(heads),
        events_(events),
        peer_(PeerAddress(*socket_)) {}

  asio::awaitable<void> Serve();
  const std::string& Peer() const { return peer_; }

 private:
  enum class Outcome { kDone, kGone, kTooLarge, kBad, kVersionUnsupported };
  struct ReadResult {
    Outcome outcome;
    std::string reason;
  };

  asio::awaitable<ReadResult> ReadHead(RequestParser& parser);
  asio::awaitable<ReadResult> ReadBody(RequestParser& parser);
  asio::awaitable<bool> Fill();
  asio::awaitable<bool> Send(std::string bytes);
  // Sends a whole answer with this status and tells the events when it went out.
  asio::awaitable<bool> Answer(int status, std::string bytes);
  asio::awaitable<void> RefuseAndClose(std::string text);
  asio::awaitable<void> CloseAfterAnswer();
  Result<Hijacked> Hijack();
  // Chosen by the head budget to go: the read in progress ends and the head gets 431.
  void Shed();

  std::unique_ptr<tcp::socket> socket_;  // empty once a handler took the connection over
  beast::flat_buffer buffer_;            // read from the peer, not yet parsed
  const Router& router_;
  HeadBudget& heads_;
  const ServerEvents* events_;
  std::string peer_;
  bool shed_ = false;
};

asio::awaitable<void> Connection::Serve() {
  for (;;) {
    RequestParser parser(peer_);
    // The head limit is kept exactly by ReadHead; the parser's own is only a backstop.
    parser.header_limit(static_cast<std::uint32_t>(4 * kMaxHeadBytes));
    parser.body_limit(boost::none);

    ReadResult head = co_await ReadHead(parser);
    if (head.outcome == Outcome::kGone) co_return;
    if (head.outcome == Outcome::kTooLarge) {
      // The head's bytes are of no more use: free them before answering.
      buffer_.clear();
      buffer_.shrink_to_fit();
      parser.request().headers = {};
      co_await RefuseAndClose("431 Request Header Fields Too Large");
      co_return;
    }
    if (head.outcome == Outcome::kVersionUnsupported) {
      co_await RefuseAndClose("505 HTTP Version Not Supported");
      co_return;
    }
    if (head.outcome == Outcome::kBad) {
      co_await RefuseAndClose(BadRequest(head.reason));
      co_return;
    }

    const Request& request = parser.request();
    if (std::string problem = HeadProblem(request, parser); !problem.empty()) {
      co_await RefuseAndClose(BadRequest(problem));
      co_return;
    }

    Response response([this] { return Hijack(); });
    std::string panic;
    try {
      co_await Route(router_, response, request);
    } catch (const std::exception& e) {
      panic = e.what();
      if (panic.empty()) panic = "unknown";
    } catch (...) {
      panic = "unknown";
    }
    if (!panic.empty()) {
      log::Print("http: panic serving " + peer_ + ": " + log::Escape(panic));
      co_return;
    }
    if (response.TakenOver()) co_return;

    if (!parser.is_done()) {
      if (request.version >= 11 && EqualFold(request.Get("Expect").value_or(""), "100-continue")) {
        // GCC 12 miscompiles some co_await expressions inside conditions: results are
        // awaited into locals throughout.
        bool sent = co_await Send("HTTP/1.1 100 Continue\r\n\r\n");
        if (!sent) co_return;
      }
      ReadResult body = co_await ReadBody(parser);
      if (body.outcome == Outcome::kGone) co_return;
      if (body.outcome == Outcome::kTooLarge) {
        buffer_.clear();
        buffer_.shrink_to_fit();
        co_await RefuseAndClose("431 Request Header Fields Too Large");
        co_return;
      }
      if (body.outcome != Outcome::kDone) {
        co_await RefuseAndClose(BadRequest(body.reason));
        co_return;
      }
    }

    bool close = !parser.KeepAlive();
    bool sent = co_await Answer(response.Status(),
                                response.Serialize(request.method, request.version, close));
    if (!sent) co_return;
    if (close) {
      co_await CloseAfterAnswer();
      co_return;
    }
    // An idle connection keeps no read buffer.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
  }
}

// Reads until the parser has the whole head. The head's size counts every byte from the
// request line to the blank line that ends the head.
asio::awaitable<Connection::ReadResult> Connection::ReadHead(RequestParser& parser) {
  // Counted only once the head spans more than one read: the usual head costs nothing here.
  // Its bytes are those parsed into the request so far and those buffered.
  HeadBudget::Head held(heads_, peer_, [this] { Shed(); });
  std::size_t parsed = 0;
  for (;;) {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      std::size_t used = parser.Put(buffer_.data(), ec);
      buffer_.consume(used);
      parsed += used;
      if (ec && ec != beast::http::error::need_more) {
        if (parser.VersionUnsupported()) co_return ReadResult{Outcome::kVersionUnsupported, {}};
        co_return ReadResult{Outcome::kBad, BadRequestReason(ec)};
      }
      if (parser.is_header_done()) {
        co_return ReadResult{parsed > kMaxHeadBytes ? Outcome::kTooLarge : Outcome::kDone, {}};
      }
      // Everything still buffered belongs to the unfinished head.
      if (parsed + buffer_.size() > kMaxHeadBytes) co_return ReadResult{Outcome::kTooLarge, {}};
      held.Hold(parsed + buffer_.size());
      if (shed_) co_return ReadResult{Outcome::kTooLarge, {}};
    }
    bool filled = co_await Fill();
    if (shed_) co_return ReadResult{Outcome::kTooLarge, {}};
    if (!filled) co_return ReadResult{Outcome::kGone, {}};
  }
}

asio::awaitable<Connection::ReadResult> Connection::ReadBody(RequestParser& parser) {
  // An unfinished chunk line or trailer is held like an unfinished head, and counted with
  // them: otherwise it would be a way around their budget.
  HeadBudget::Head held(heads_, peer_, [this] { Shed(); });
  parser.eager(true);
  for (;;) {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      std::size_t used = parser.Put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec && ec != beast::http::error::need_more) {
        co_return ReadResult{Outcome::kBad, BadRequestReason(ec)};
      }
      if (parser.is_done()) co_return ReadResult{Outcome::kDone, {}};
      // Only a chunk line or the trailer can wait for more bytes; bound them like a head.
      if (buffer_.size() > kMaxHeadBytes) {
        co_return ReadResult{Outcome::kBad, "malformed chunked encoding"};
      }
      held.Hold(buffer_.size());
      if (shed_) co_return ReadResult{Outcome::kTooLarge, {}};
    }
    bool filled = co_await Fill();
    if (shed_) co_return ReadResult{Outcome::kTooLarge, {}};
    if (!filled) co_return ReadResult{Outcome::kGone, {}};
  }
}

asio::awaitable<bool> Connection::Fill() {
  auto [ec, n] = co_await socket_->async_read_some(buffer_.prepare(kReadChunk), kAsTuple);
  if (ec) co_return false;
  buffer_.commit(n);
  co_return true;
}

asio::awaitable<bool> Connection::Send(std::string bytes) {
  auto [ec, n] = co_await asio::async_write(*socket_, asio::buffer(bytes), kAsTuple);
  co_return !ec;
}

asio::awaitable<bool> Connection::Answer(int status, std::string bytes) {
  bool sent = co_await Send(std::move(bytes));
  if (sent && events_ && events_->answered) events_->answered(status);
  co_return sent;
}

asio::awaitable<void> Connection::RefuseAndClose(std::string text) {
  // The text starts with the status: "431 Request Header Fields Too Large".
  int status = 0;
  std::from_chars(text.data(), text.data() + std::min<std::size_t>(3, text.size()), status);
  bool sent = co_await Answer(status, ErrorAnswer(text));
  if (sent) co_await CloseAfterAnswer();
}

asio::awaitable<void> Connection::CloseAfterAnswer() {
  boost::system::error_code ec;
  socket_->shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  // The timer's handler may run after this task has ended, so it shares the socket.
  std::shared_ptr<tcp::socket> socket(std::move(socket_));
  asio::steady_timer timer(socket->get_executor(), kLinger);
  timer.async_wait([socket](boost::system::error_code ec) {
    if (!ec) socket->close(ec);
  });
  std::array<char, kReadChunk> sink;
  boost::system::error_code error;
  while (!error) {
    std::tie(error, std::ignore) = co_await socket->async_read_some(asio::buffer(sink), kAsTuple);
  }
}

void Connection::Shed() {
  shed_ = true;
  boost::system::error_code ignored;
  socket_->cancel(ignored);
}

Result<Hijacked> Connection::Hijack() {
  if (!socket_) return {{}, Error("http: connection has been hijacked")};
  Hijacked taken;
  taken.socket = std::move(socket_);
  taken.buffered.assign(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  buffer_.consume(buffer_.size());
  return {std::move(taken), {}};
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket, const Router& router, HeadBudget& heads,
                                      const ServerEvents* events) {
  Connection connection(std::move(socket), router, heads, events);
  // Handlers' failures are caught per request; this is for the server's own.
  try {
    co_await connection.Serve();
  } catch (const std::exception& e) {
    log::Print("http: panic serving " + connection.Peer() + ": " + log::Escape(e.what()));
  }
}

}  // namespace platform::http
