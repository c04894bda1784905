#pragma once

// A single-threaded epoll loop driving many WebSocket client connections: non-blocking
// connect, the opening handshake, masked text frames out, frames in.

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace loadgen {

std::int64_t NowNs();  // monotonic

struct Conn {
  enum class State : std::uint8_t { kConnecting, kHandshake, kOpen, kClosed };

  int fd = -1;
  State state = State::kConnecting;
  bool wantWrite = false;
  bool inMessage = false;  // a fragmented text message is being assembled
  bool dirty = false;      // has frames in `out` to hand to the socket after this event
  std::uint32_t id = 0;
  std::uint32_t slot = 0;    // epoll's key for it
  std::uint32_t target = 0;  // which of the loop's servers it talks to
  std::int64_t startNs = 0;  // connect() called
  std::int64_t openNs = 0;   // handshake answered
  std::string accept;        // the Sec-WebSocket-Accept value the server must send
  std::string in;            // received bytes not yet parsed
  std::string out;           // bytes the socket has not taken yet
  std::string message;       // fragments so far
};

// What a scenario does with a connection's events.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void OnOpen(Conn& conn) = 0;
  // `nowNs`: when the bytes reached the socket (kernel receive time), on NowNs()'s clock.
  virtual void OnText(Conn& conn, std::string_view text, std::int64_t nowNs) = 0;
  // A pong from the server, answering a ping of ours.
  virtual void OnPong(Conn&) {}
  // The connection failed or was closed by the server; it is gone after this call.
  virtual void OnClosed(Conn& conn, const std::string& why) = 0;
};

struct Target {
  sockaddr_in address{};
  std::string host;  // for the Host header
  std::string path;
};

// Parses ws://HOST:PORT/PATH with a numeric IPv4 host; false with `why` on failure.
bool ParseUrl(const std::string& url, Target& target, std::string& why);

class Loop {
 public:
  // `targets`: the servers connections may be opened to (at least one).
  Loop(std::vector<Target> targets, Handler& handler);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Starts connecting a new connection to the target numbered `target`; nullptr with `why`
  // set when no socket could be made (the handler is not called then).
  Conn* Connect(std::uint32_t id, std::string& why, std::size_t target = 0);
  std::size_t TargetCount() const { return targets_.size(); }

  void SendText(Conn& conn, std::string_view payload);
  void SendPing(Conn& conn, std::string_view payload);

  // Drops every connection at once without a closing handshake (RST, no TIME_WAIT).
  void AbortAll();

  // Calls `tick` every `periodNs` from a timer; 0 stops it.
  void SetTicker(std::int64_t periodNs, std::function<void(std::uint64_t)> tick);

  // Runs the loop until `done()` holds or `deadlineNs` passes; returns done().
  bool RunUntil(std::int64_t deadlineNs, const std::function<bool()>& done);

  std::size_t OpenCount() const { return open_; }
  std::uint64_t BytesIn() const { return bytesIn_; }

 private:
  void OnEvent(Conn& conn, std::uint32_t events);
  void OnWritable(Conn& conn);
  void OnReadable(Conn& conn);
  // Parses what `data` holds; returns bytes consumed or -1 after closing the connection.
  long Parse(Conn& conn, const char* data, std::size_t size, std::int64_t nowNs);
  long ParseHandshake(Conn& conn, const char* data, std::size_t size);
  void Write(Conn& conn, const char* data, std::size_t size);
  void SendFrame(Conn& conn, std::uint8_t opcode, const char* data, std::size_t size);
  void WatchWrite(Conn& conn, bool on);
  void Flush(Conn& conn);
  void FlushDirty();
  void Fail(Conn& conn, const std::string& why);

  std::vector<Target> targets_;
  Handler& handler_;
  int epoll_ = -1;
  int timer_ = -1;
  std::function<void(std::uint64_t)> tick_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::size_t open_ = 0;
  std::uint64_t bytesIn_ = 0;
  std::uint64_t random_;
  std::int64_t realMinusMono_ = 0;  // to read the kernel's receive times
  std::vector<char> buffer_;
  // While an event is handled, frames are gathered per connection and written once after.
  bool gathering_ = false;
  std::vector<Conn*> dirty_;
};

}  // namespace loadgen
