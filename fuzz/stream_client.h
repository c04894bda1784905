#pragma once

// The client side of a fuzzed connection: writes the stream in pieces, so that the server
// sees it split at chosen places, then stops sending and collects everything the server
// sends until it closes.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::fuzz {

// Pieces after this many go out together: the early splits are the ones that matter, and
// each piece costs a turn of the event loop.
inline constexpr int kMaxPieces = 32;

inline boost::asio::awaitable<void> PlayClient(boost::asio::ip::tcp::socket& peer,
                                               std::string_view stream, std::size_t piece,
                                               std::string& received) {
  namespace asio = boost::asio;
  constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
  for (int pieces = 1; !stream.empty(); ++pieces) {
    const std::size_t n =
        piece == 0 || pieces == kMaxPieces ? stream.size() : std::min(piece, stream.size());
    auto [ec, written] = co_await asio::async_write(peer, asio::buffer(stream.data(), n), kAsTuple);
    if (ec) break;  // the server has stopped reading and closed
    stream.remove_prefix(n);
    co_await asio::post(asio::use_awaitable);
  }
  boost::system::error_code ignored;
  peer.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  char buffer[4096];
  for (;;) {
    auto [ec, n] = co_await peer.async_read_some(asio::buffer(buffer), kAsTuple);
    received.append(buffer, n);
    if (ec) break;
  }
}

}  // namespace velmora::fuzz
