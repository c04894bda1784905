#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace velmora::testing {

using namespace std::chrono_literals;

// A blocking TCP client for tests, with a time limit on every read.
class TcpClient {
 public:
  explicit TcpClient(int port, const std::string& host = "127.0.0.1");
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  void Send(std::string_view bytes);
  // Reads up to `n` bytes; gives fewer when the peer closes or the time runs out.
  std::string ReadExactly(std::size_t n, std::chrono::milliseconds timeout = 5s);
  // Reads until `delimiter` has been read (included in the result), the peer closes or
  // the time runs out.
  std::string ReadUntil(std::string_view delimiter, std::chrono::milliseconds timeout = 5s);
  // Reads until the peer closes or the time runs out.
  std::string ReadAll(std::chrono::milliseconds timeout = 5s);
  // True when the peer has closed (a read gives end of stream or a reset) within the time.
  bool WaitForClose(std::chrono::milliseconds timeout = 5s);
  // Reads one HTTP response: head and, per Content-Length, body (HEAD-less use).
  std::string ReadHttpResponse(std::chrono::milliseconds timeout = 5s);
  void ShutdownWrite();
  void Close();
  int Fd() const { return fd_; }

 private:
  // Reads once into buffer_; false on end, error or timeout.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool eof_ = false;
  std::string buffer_;
};

}  // namespace velmora::testing
