/*
 * A blocking loopback TCP client for tests. Every read goes through Fill, which polls with a
 * deadline and appends one recv's bytes to buffer_. The Read methods cut what they return from the
 * front of buffer_ and leave any extra bytes there for the next call.
 */
#include "tests/support/tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace velmora::testing {

TcpClient::TcpClient(int port, const std::string& host) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  // On a failed connect fd_ becomes -1; later sends then fail quietly and Fill returns false.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // TCP_NODELAY sends small writes at once instead of holding them back.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TcpClient::~TcpClient() {
  Close();
}

void TcpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TcpClient::ShutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

void TcpClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL gives an error instead of SIGPIPE when the peer has closed; on any error other
    // than EINTR, the rest of the bytes is dropped silently.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool TcpClient::Fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(left.count()));
  if (r <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // Zero or an error sets eof_, after which every Fill returns false at once.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::string TcpClient::ReadExactly(std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffer_.size() < n && Fill(deadline)) {
  }
  // On timeout or end of stream, fewer than n bytes come back.
  std::size_t take = std::min(n, buffer_.size());
  std::string out = buffer_.substr(0, take);
  buffer_.erase(0, take);
  return out;
}

std::string TcpClient::ReadUntil(std::string_view delimiter, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t at;
  while ((at = buffer_.find(delimiter)) == std::string::npos && Fill(deadline)) {
  }
  // The delimiter is included in the result; when it never arrives, everything buffered is
  // returned.
  std::size_t take = at == std::string::npos ? buffer_.size() : at + delimiter.size();
  std::string out = buffer_.substr(0, take);
  buffer_.erase(0, take);
  return out;
}

std::string TcpClient::ReadAll(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Fill(deadline)) {
  }
  return std::exchange(buffer_, {});
}

bool TcpClient::WaitForClose(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Fill(deadline)) {
  }
  return eof_;
}

std::string TcpClient::ReadHttpResponse(std::chrono::milliseconds timeout) {
  std::string head = ReadUntil("\r\n\r\n", timeout);
  std::size_t length = 0;
  std::size_t at = 0;
  // The search starts past the first CRLF, so the status line is skipped. Header names compare
  // case-insensitively, and "Content-Length: 5" gives 5 because strtoul skips the leading space.
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    std::string line = head.substr(at, head.find("\r\n", at) - at);
    std::string lower;
    for (char c : line.substr(0, line.find(':'))) lower += static_cast<char>(std::tolower(c));
    if (lower == "content-length")
      length = std::strtoul(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
  }
  // Without a Content-Length header no body is read; the head and the body each get the full
  // timeout.
  return head + ReadExactly(length, timeout);
}

}  // namespace velmora::testing
