// The service's connection: BasicConn over a TCP socket, compiled once here.

#include <unistd.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "platform/websocket/conn.h"
#include "platform/websocket/conn_impl.h"

namespace platform::websocket {
namespace {

// The upgraded socket, moved onto its io_context's own executor.
Conn::Stream Rebind(asio::ip::tcp::socket socket) {
  auto& context =
      static_cast<asio::io_context&>(asio::query(socket.get_executor(), asio::execution::context));
  Conn::Stream stream(context.get_executor());
  error_code ec;
  const asio::ip::tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return stream;  // a socket that cannot be moved is closed; reads and writes fail
  const int fd = socket.release(ec);
  if (ec) return stream;
  stream.assign(local.protocol(), fd, ec);
  if (ec) ::close(fd);
  return stream;
}

}  // namespace

template <class NextLayer>
BasicConn<NextLayer>::BasicConn(asio::ip::tcp::socket socket, Clock::duration controlWait) requires
    std::same_as<NextLayer, TcpStream> : BasicConn(Rebind(std::move(socket)), controlWait) {}

template class BasicConn<TcpStream>;

}  // namespace platform::websocket
