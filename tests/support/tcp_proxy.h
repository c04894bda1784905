#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace velmora::testing {

// A TCP proxy on a free loopback port that forwards every connection to 127.0.0.1:target
// until told to stop: it can black-hole the connections it holds, as a middlebox that lost
// their state does, or cut them.
class TcpProxy {
 public:
  explicit TcpProxy(int targetPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The connections made so far stop forwarding: what either side sends is dropped and no
  // close is passed on; with `repliesOnly`, only what the target sends. Later connections
  // are forwarded as usual.
  void BlackHole(bool repliesOnly = false);
  // The connections made so far are closed on both sides.
  void Cut();

 private:
  void run();

  int target_;
  int listener_ = -1;
  int port_ = 0;
  // Commands from the test to the forwarding thread, applied to the links with a lower id.
  std::atomic<std::uint64_t> linksMade_{0};
  std::atomic<std::uint64_t> silenceBelow_{0};
  std::atomic<std::uint64_t> muteBelow_{0};  // target-to-client only
  std::atomic<std::uint64_t> cutBelow_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace velmora::testing
