// A whole HTTP connection on any byte stream: requests one after another, bodies, chunked
// coding, early close. The server must end when the stream does, and everything it sends
// back must read as well-formed answers with the statuses it is allowed to give.
//
// Input: the first byte is the size of the pieces the stream is written in (0: all at
// once); the rest is the stream, after which the client stops sending.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/socket_pair.h"
#include "fuzz/stream_client.h"
#include "platform/http/connection.h"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using asio::ip::tcp;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTakenOver = "taken over\n";

const http::Router& Routes() {
  static const http::Router router = [] {
    http::Router routes;
    routes.Handle("/health",
                  [](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
                    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
                    w.WriteHeader(200);
                    w.Write("Velmora Online");
                    co_return;
                  });
    // Takes the connection over as the WebSocket route does, and leaves a mark.
    routes.Handle(
        "/ws", [](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
          auto taken = w.Hijack();
          FUZZ_CHECK(!taken.error && taken.value.socket, taken.error.Message());
          co_await asio::async_write(*taken.value.socket, asio::buffer(kTakenOver), kAsTuple);
        });
    return routes;
  }();
  return router;
}

bool StartsWithFold(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Reads the answers one by one. The body follows Content-Length, except after a HEAD
// request, which cannot be told from here: a body that is itself an answer is taken as none.
void CheckAnswers(std::string_view bytes) {
  static const std::set<int> kStatuses = {100, 200, 301, 400, 404, 431, 505};
  while (!bytes.empty()) {
    if (bytes == kTakenOver) return;
    FUZZ_CHECK(bytes.starts_with("HTTP/1.1 ") || bytes.starts_with("HTTP/1.0 "), bytes);
    const std::size_t end = bytes.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string_view::npos, "a cut answer head");
    std::string_view head = bytes.substr(0, end + 2);
    bytes.remove_prefix(end + 4);

    int status = 0;
    std::from_chars(head.data() + 9, head.data() + head.size(), status);
    FUZZ_CHECK(kStatuses.count(status) == 1, head);
    std::size_t length = 0;
    bool close = false;
    head.remove_prefix(head.find("\r\n") + 2);
    while (!head.empty()) {
      const std::size_t eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      head.remove_prefix(eol + 2);
      const std::size_t colon = line.find(": ");
      FUZZ_CHECK(colon != std::string_view::npos && colon > 0, line);
      for (unsigned char c : line) FUZZ_CHECK(c >= 0x20 && c < 0x7F, "a raw byte in a header");
      const std::string_view value = line.substr(colon + 2);
      if (StartsWithFold(line, "content-length:")) {
        std::from_chars(value.data(), value.data() + value.size(), length);
      }
      if (StartsWithFold(line, "connection:") && value == "close") close = true;
    }
    if (status == 100) continue;
    FUZZ_CHECK(bytes.size() >= length || bytes.empty() || bytes.starts_with("HTTP/1."),
               "a cut answer body");
    if (bytes.size() >= length && !bytes.starts_with("HTTP/1.")) bytes.remove_prefix(length);
    if (close) FUZZ_CHECK(bytes.empty(), "bytes after an answer that closed the connection");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 64 * 1024) return -1;
  const std::size_t piece = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto& io = velmora::fuzz::Loop();
  auto [server, peer] = velmora::fuzz::SocketPair(io);
  http::HeadBudget heads(http::kDefaultMaxHeadMemory);
  bool served = false;
  std::string received;
  asio::co_spawn(
      io,
      [&, socket = std::move(server)]() mutable -> asio::awaitable<void> {
        co_await http::ServeConnection(std::move(socket), Routes(), heads);
        served = true;
      },
      asio::detached);
  asio::co_spawn(io, velmora::fuzz::PlayClient(peer, stream, piece, received), asio::detached);
  io.restart();
  io.run_for(std::chrono::seconds(10));
  FUZZ_CHECK(served && io.stopped(), "the connection outlives its client's stream");
  FUZZ_CHECK(heads.Total() == 0, "a connection that has ended still holds head bytes");
  CheckAnswers(received);
  return 0;
}
