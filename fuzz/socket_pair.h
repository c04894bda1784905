#pragma once

// Two connected stream sockets in memory, for driving code that wants a TCP socket with a
// byte stream chosen by the fuzzer. Nothing reaches the network, and no port is used up.

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <utility>

#include "fuzz/check.h"

namespace velmora::fuzz {

inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> SocketPair(
    boost::asio::io_context& io) {
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  // Only reads, writes, shutdown and close are used on these, which a Unix stream socket
  // serves exactly as a TCP one does.
  boost::asio::ip::tcp::socket a(io, boost::asio::ip::tcp::v4(), fds[0]);
  boost::asio::ip::tcp::socket b(io, boost::asio::ip::tcp::v4(), fds[1]);
  return {std::move(a), std::move(b)};
}

// The process's one event loop for the targets; each input runs it to completion.
inline boost::asio::io_context& Loop() {
  static boost::asio::io_context io(1);
  return io;
}

}  // namespace velmora::fuzz
