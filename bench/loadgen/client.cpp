#include "bench/loadgen/client.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/ascii.h"
#include "platform/websocket/accept_key.h"

namespace loadgen {

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kMaxHandshake = 16 * 1024;
constexpr std::uint64_t kMaxFrame = 1 << 20;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (platform::EqualFold(Trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Checks the server's answer to the opening handshake; empty when it is a valid 101.
std::string CheckHandshake(std::string_view head, const std::string& accept) {
  std::size_t eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  if (status.rfind("HTTP/1.1 101 ", 0) != 0 && status != "HTTP/1.1 101") {
    return "handshake refused: " + std::string(status);
  }
  bool upgrade = false, connection = false, accepted = false;
  std::string_view rest = head.substr(eol + 2);
  while (!rest.empty()) {
    std::size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon), value = Trim(line.substr(colon + 1));
    if (platform::EqualFold(name, "upgrade")) upgrade = platform::EqualFold(value, "websocket");
    if (platform::EqualFold(name, "connection")) connection = HasToken(value, "upgrade");
    if (platform::EqualFold(name, "sec-websocket-accept")) accepted = value == accept;
  }
  if (!upgrade) return "handshake answer without Upgrade: websocket";
  if (!connection) return "handshake answer without Connection: Upgrade";
  if (!accepted) return "handshake answer with a wrong or missing Sec-WebSocket-Accept";
  return {};
}

}  // namespace

std::int64_t NowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool ParseUrl(const std::string& url, Target& target, std::string& why) {
  if (url.rfind("ws://", 0) != 0) {
    why = "the URL must begin with ws://";
    return false;
  }
  std::string rest = url.substr(5);
  std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  target.path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::size_t colon = authority.rfind(':');
  std::string host = authority.substr(0, colon);
  int port = 80;
  if (colon != std::string::npos) {
    try {
      port = std::stoi(authority.substr(colon + 1));
    } catch (...) {
      port = 0;
    }
  }
  if (port <= 0 || port > 65535) {
    why = "bad port in " + url;
    return false;
  }
  std::string numeric = host == "localhost" ? "127.0.0.1" : host;
  target.address.sin_family = AF_INET;
  target.address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, numeric.c_str(), &target.address.sin_addr) != 1) {
    why = "the host must be a numeric IPv4 address or localhost: " + host;
    return false;
  }
  target.host = authority;
  return true;
}

Loop::Loop(std::vector<Target> targets, Handler& handler)
    : targets_(std::move(targets)), handler_(handler), buffer_(kReadChunk) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &ev);
  timespec real{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  realMinusMono_ = static_cast<std::int64_t>(real.tv_sec) * 1000000000 + real.tv_nsec - NowNs();
  random_ = static_cast<std::uint64_t>(NowNs()) ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
            0x9E3779B97F4A7C15ull;
}

Loop::~Loop() {
  AbortAll();
  ::close(timer_);
  ::close(epoll_);
}

Conn* Loop::Connect(std::uint32_t id, std::string& why, std::size_t target) {
  const Target& to = targets_.at(target);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  auto conn = std::make_unique<Conn>();
  conn->fd = fd;
  conn->id = id;
  conn->target = static_cast<std::uint32_t>(target);
  conn->startNs = NowNs();
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to.address), sizeof to.address);
  if (rc != 0 && errno != EINPROGRESS) {
    why = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  conns_.push_back(std::move(conn));
  Conn* c = conns_.back().get();
  c->slot = static_cast<std::uint32_t>(conns_.size());
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.u64 = c->slot;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  c->wantWrite = true;
  return c;
}

void Loop::SetTicker(std::int64_t periodNs, std::function<void(std::uint64_t)> tick) {
  tick_ = std::move(tick);
  itimerspec timer{};
  timer.it_interval.tv_sec = periodNs / 1000000000;
  timer.it_interval.tv_nsec = periodNs % 1000000000;
  timer.it_value = timer.it_interval;
  ::timerfd_settime(timer_, 0, &timer, nullptr);
}

bool Loop::RunUntil(std::int64_t deadlineNs, const std::function<bool()>& done) {
  constexpr int kMaxEvents = 1024;
  epoll_event events[kMaxEvents];
  while (!done()) {
    std::int64_t left = deadlineNs - NowNs();
    if (left <= 0) return done();
    int timeoutMs = static_cast<int>(left / 1000000 + 1);
    if (timeoutMs > 100) timeoutMs = 100;
    int n = ::epoll_wait(epoll_, events, kMaxEvents, timeoutMs);
    for (int i = 0; i < n; ++i) {
      gathering_ = true;
      if (events[i].data.u64 == 0) {
        std::uint64_t expirations = 0;
        if (::read(timer_, &expirations, sizeof expirations) == sizeof expirations && tick_) {
          tick_(expirations);
        }
      } else {
        OnEvent(*conns_[events[i].data.u64 - 1], events[i].events);
      }
      gathering_ = false;
      FlushDirty();
    }
  }
  return true;
}

void Loop::OnEvent(Conn& conn, std::uint32_t events) {
  if (conn.state == Conn::State::kClosed) return;
  if (events & EPOLLOUT) OnWritable(conn);
  if (conn.state == Conn::State::kClosed || conn.state == Conn::State::kConnecting) return;
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) OnReadable(conn);
}

void Loop::OnWritable(Conn& conn) {
  if (conn.state == Conn::State::kConnecting) {
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(conn.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
      Fail(conn, std::string("connect: ") + std::strerror(error));
      return;
    }
    conn.state = Conn::State::kHandshake;
    WatchWrite(conn, false);
    std::uint8_t nonce[16];
    for (int i = 0; i < 16; i += 8) {
      random_ ^= random_ >> 12;
      random_ ^= random_ << 25;
      random_ ^= random_ >> 27;
      std::uint64_t r = random_ * 0x2545F4914F6CDD1Dull;
      std::memcpy(nonce + i, &r, 8);
    }
    std::string key = platform::websocket::Base64Encode(
        std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
    conn.accept = platform::websocket::AcceptKey(key);
    const Target& to = targets_[conn.target];
    std::string request = "GET " + to.path + " HTTP/1.1\r\nHost: " + to.host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: " +
                          key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    Write(conn, request.data(), request.size());
    return;
  }
  Flush(conn);
}

void Loop::OnReadable(Conn& conn) {
  // The kernel's receive time, not the moment this loop got round to the socket: with
  // many sockets ready at once, the latter would add the generator's own delay.
  iovec io{buffer_.data(), buffer_.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr header{};
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(conn.fd, &header, 0);
  if (n == 0) {
    Fail(conn, "the server closed the connection without a close frame");
    return;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    Fail(conn, std::string("read: ") + std::strerror(errno));
    return;
  }
  std::int64_t now = NowNs();
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec t{};
      std::memcpy(&t, CMSG_DATA(c), sizeof t);
      std::int64_t arrived =
          static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec - realMinusMono_;
      if (arrived > 0 && arrived < now) now = arrived;
    }
  }
  bytesIn_ += static_cast<std::uint64_t>(n);
  const char* data = buffer_.data();
  auto size = static_cast<std::size_t>(n);
  if (conn.state == Conn::State::kHandshake) {
    conn.in.append(data, size);
    std::size_t end = conn.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (conn.in.size() > kMaxHandshake) Fail(conn, "handshake answer too long");
      return;
    }
    std::string problem = CheckHandshake(std::string_view(conn.in).substr(0, end), conn.accept);
    if (!problem.empty()) {
      Fail(conn, problem);
      return;
    }
    conn.in.erase(0, end + 4);
    std::string().swap(conn.accept);
    conn.state = Conn::State::kOpen;
    conn.openNs = now;
    ++open_;
    handler_.OnOpen(conn);
    if (conn.state == Conn::State::kClosed || conn.in.empty()) return;
    data = nullptr;
    size = 0;
  }
  if (conn.in.empty()) {
    long used = Parse(conn, data, size, now);
    if (used >= 0 && static_cast<std::size_t>(used) < size) {
      conn.in.assign(data + used, size - static_cast<std::size_t>(used));
    }
    return;
  }
  conn.in.append(data, size);
  long used = Parse(conn, conn.in.data(), conn.in.size(), now);
  if (used > 0) conn.in.erase(0, static_cast<std::size_t>(used));
}

long Loop::Parse(Conn& conn, const char* p, std::size_t n, std::int64_t nowNs) {
  std::size_t pos = 0;
  while (n - pos >= 2) {
    auto b0 = static_cast<std::uint8_t>(p[pos]);
    auto b1 = static_cast<std::uint8_t>(p[pos + 1]);
    if (b1 & 0x80) {
      Fail(conn, "masked frame from the server");
      return -1;
    }
    if (b0 & 0x70) {
      Fail(conn, "frame with reserved bits set");
      return -1;
    }
    std::uint64_t length = b1 & 0x7f;
    std::size_t header = 2;
    if (length == 126) {
      if (n - pos < 4) break;
      length = (std::uint64_t{static_cast<std::uint8_t>(p[pos + 2])} << 8) |
               static_cast<std::uint8_t>(p[pos + 3]);
      header = 4;
    } else if (length == 127) {
      if (n - pos < 10) break;
      length = 0;
      for (int i = 0; i < 8; ++i)
        length = (length << 8) | static_cast<std::uint8_t>(p[pos + 2 + i]);
      header = 10;
    }
    if (length > kMaxFrame) {
      Fail(conn, "frame larger than 1 MiB");
      return -1;
    }
    if (n - pos - header < length) break;
    const char* payload = p + pos + header;
    auto size = static_cast<std::size_t>(length);
    pos += header + size;
    bool fin = (b0 & 0x80) != 0;
    std::uint8_t opcode = b0 & 0x0f;
    switch (opcode) {
      case 0x1:
        if (conn.inMessage) {
          Fail(conn, "text frame inside a fragmented message");
          return -1;
        }
        if (fin) {
          handler_.OnText(conn, std::string_view(payload, size), nowNs);
        } else {
          conn.message.assign(payload, size);
          conn.inMessage = true;
        }
        break;
      case 0x0:
        if (!conn.inMessage) {
          Fail(conn, "continuation frame without a message");
          return -1;
        }
        conn.message.append(payload, size);
        if (fin) {
          conn.inMessage = false;
          handler_.OnText(conn, conn.message, nowNs);
        }
        break;
      case 0x8: {
        int code = size >= 2 ? (static_cast<std::uint8_t>(payload[0]) << 8) |
                                   static_cast<std::uint8_t>(payload[1])
                             : 1005;
        Fail(conn, "the server sent a close frame (code " + std::to_string(code) + ")");
        return -1;
      }
      case 0x9:
        if (!fin || size > 125) {
          Fail(conn, "bad ping frame");
          return -1;
        }
        SendFrame(conn, 0xA, payload, size);
        break;
      case 0xA:
        handler_.OnPong(conn);
        break;
      case 0x2:
        Fail(conn, "binary message from the server");
        return -1;
      default:
        Fail(conn, "unknown opcode " + std::to_string(opcode));
        return -1;
    }
    if (conn.state == Conn::State::kClosed) return -1;
  }
  return static_cast<long>(pos);
}

void Loop::SendText(Conn& conn, std::string_view payload) {
  SendFrame(conn, 0x1, payload.data(), payload.size());
}

void Loop::SendPing(Conn& conn, std::string_view payload) {
  SendFrame(conn, 0x9, payload.data(), payload.size());
}

void Loop::SendFrame(Conn& conn, std::uint8_t opcode, const char* data, std::size_t size) {
  if (conn.state != Conn::State::kOpen) return;
  char frame[14 + 1024];
  std::string large;
  char* out = frame;
  if (size > 1024) {
    large.resize(14 + size);
    out = large.data();
  }
  std::size_t header = 0;
  out[header++] = static_cast<char>(0x80 | opcode);
  if (size < 126) {
    out[header++] = static_cast<char>(0x80 | size);
  } else if (size < 65536) {
    out[header++] = static_cast<char>(0x80 | 126);
    out[header++] = static_cast<char>(size >> 8);
    out[header++] = static_cast<char>(size);
  } else {
    out[header++] = static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) out[header++] = static_cast<char>(std::uint64_t{size} >> (8 * i));
  }
  random_ ^= random_ >> 12;
  random_ ^= random_ << 25;
  random_ ^= random_ >> 27;
  auto mask = static_cast<std::uint32_t>((random_ * 0x2545F4914F6CDD1Dull) >> 32);
  char key[4];
  std::memcpy(key, &mask, 4);
  std::memcpy(out + header, key, 4);
  header += 4;
  for (std::size_t i = 0; i < size; ++i) out[header + i] = static_cast<char>(data[i] ^ key[i & 3]);
  if (!gathering_) {
    Write(conn, out, header + size);
    return;
  }
  conn.out.append(out, header + size);
  if (!conn.dirty && !conn.wantWrite) {
    conn.dirty = true;
    dirty_.push_back(&conn);
  }
}

void Loop::FlushDirty() {
  for (std::size_t i = 0; i < dirty_.size(); ++i) {
    Conn& conn = *dirty_[i];
    conn.dirty = false;
    if (conn.state != Conn::State::kClosed) Flush(conn);
  }
  dirty_.clear();
}

// Hands `out` to the socket; what it does not take waits for EPOLLOUT.
void Loop::Flush(Conn& conn) {
  while (!conn.out.empty()) {
    ssize_t n = ::send(conn.fd, conn.out.data(), conn.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        WatchWrite(conn, true);
        return;
      }
      Fail(conn, std::string("send: ") + std::strerror(errno));
      return;
    }
    conn.out.erase(0, static_cast<std::size_t>(n));
  }
  WatchWrite(conn, false);
}

void Loop::Write(Conn& conn, const char* data, std::size_t size) {
  if (!conn.out.empty()) {
    conn.out.append(data, size);
    return;
  }
  ssize_t n = ::send(conn.fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      Fail(conn, std::string("send: ") + std::strerror(errno));
      return;
    }
    n = 0;
  }
  if (static_cast<std::size_t>(n) == size) return;
  conn.out.assign(data + n, size - static_cast<std::size_t>(n));
  WatchWrite(conn, true);
}

void Loop::WatchWrite(Conn& conn, bool on) {
  if (conn.wantWrite == on) return;
  conn.wantWrite = on;
  epoll_event ev{};
  ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
  ev.data.u64 = conn.slot;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, conn.fd, &ev);
}

void Loop::Fail(Conn& conn, const std::string& why) {
  if (conn.state == Conn::State::kClosed) return;
  bool wasOpen = conn.state == Conn::State::kOpen;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, conn.fd, nullptr);
  ::close(conn.fd);
  conn.fd = -1;
  conn.state = Conn::State::kClosed;
  if (wasOpen) --open_;
  handler_.OnClosed(conn, why);
}

void Loop::AbortAll() {
  for (auto& c : conns_) {
    if (c->state == Conn::State::kClosed) continue;
    linger hard{1, 0};
    ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(c->fd);
    c->fd = -1;
    if (c->state == Conn::State::kOpen) --open_;
    c->state = Conn::State::kClosed;
  }
}

}  // namespace loadgen
