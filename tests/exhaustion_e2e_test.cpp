// Exhausted resources against the real binary: no descriptors left, the auction bound, a
// client that stops reading while others bid, and what a stranger can send without ever
// saying anything valid (big unfinished heads, ping floods, endless fragments, idle
// connections). The service must keep serving those it can, refuse the rest clearly, and
// recover.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/server_process.h"
#include "tests/support/tcp_client.h"
#include "tests/support/ws_client.h"

namespace {

using namespace velmora::testing;
using namespace std::chrono_literals;

std::string BidText(const std::string& auction, const std::string& user,
                    const std::string& amount) {
  return R"({"auction_id":")" + auction + R"(","user_id":")" + user + R"(","amount":)" + amount +
         "}";
}

// The part of an update that names the bid; the timestamp after it is the server's.
std::string UpdateOf(const std::string& auction, const std::string& user,
                     const std::string& amount) {
  return R"({"data":{"auction_id":")" + auction + R"(","user_id":")" + user + R"(","amount":)" +
         amount + R"(,"timestamp":)";
}

bool IsUpdateOf(const std::string& message, const std::string& auction, const std::string& user,
                const std::string& amount) {
  return message.starts_with(UpdateOf(auction, user, amount)) &&
         message.ends_with(R"(},"type":"BID_UPDATE"})");
}

// The next message with its fragments joined, or close frame, answering pings on the way;
// nothing on timeout or at the end of the stream.
std::optional<WsFrame> NextMessage(WsClient& client, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now()));
  };
  std::optional<WsFrame> whole = client.ReadNonPing(left(), true);
  while (whole && !whole->fin) {
    auto next = client.ReadNonPing(left(), true);
    if (!next || next->opcode != kWsContinuation) return std::nullopt;
    whole->payload += next->payload;
    whole->fin = next->fin;
  }
  return whole;
}

std::optional<std::string> NextText(WsClient& client, std::chrono::milliseconds timeout = 5s) {
  auto message = NextMessage(client, timeout);
  if (!message || message->opcode != kWsText) return std::nullopt;
  return message->payload;
}

std::unique_ptr<WsClient> Connect(int port) {
  auto client = std::make_unique<WsClient>(port);
  EXPECT_TRUE(client->Upgrade()) << client->Response();
  return client;
}

bool WaitUntilAccepting(int port) {
  for (int i = 0; i < 500; ++i) {
    if (PortAccepts(port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Polls until `condition` holds or the time runs out; gives its last value.
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Resident memory of a process in KiB, from /proc.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The server's environment with ASan's quarantine made small: freed memory is then reused at
// once, so resident size shows what the process keeps rather than what it recently freed.
std::vector<std::string> SmallQuarantine(std::vector<std::string> command) {
  const char* options = std::getenv("ASAN_OPTIONS");
  std::string value = options && *options ? std::string(options) + ":" : "";
  command.insert(command.begin(), "ASAN_OPTIONS=" + value + "quarantine_size_mb=1");
  return command;
}

// A /health request on a connection of its own is answered as usual.
bool HealthAnswers(int port) {
  TcpClient client(port);
  client.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  const std::string answer = client.ReadHttpResponse();
  return answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.ends_with("\r\n\r\nVelmora Online");
}

// What must keep working while a stranger attacks: a bidder whose accepted bids reach a
// watcher and itself, and /health.
class WellBehaved {
 public:
  WellBehaved(RunningServer& server, std::string auction)
      : port_(server.port), auction_(std::move(auction)) {
    const int registered = server.process.CountLines("Client registered.");
    bidder_ = Connect(port_);
    watcher_ = Connect(port_);
    // The upgrade answer may come before the hub has taken the client.
    EXPECT_TRUE(Eventually(
        [&] { return server.process.CountLines("Client registered.") >= registered + 2; }));
  }

  void ExpectServed(const std::string& during) {
    EXPECT_TRUE(HealthAnswers(port_)) << during;
    const std::string amount = std::to_string(++amount_);
    bidder_->SendText(BidText(auction_, "good", amount));
    for (WsClient* client : {bidder_.get(), watcher_.get()}) {
      auto update = NextText(*client);
      ASSERT_TRUE(update) << during;
      EXPECT_TRUE(IsUpdateOf(*update, auction_, "good", amount)) << during << ": " << *update;
    }
  }

 private:
  int port_;
  std::string auction_;
  int amount_ = 1000;
  std::unique_ptr<WsClient> bidder_;
  std::unique_ptr<WsClient> watcher_;
};

// Sends `chunk` over and over on `fd` from a thread of its own, until stopped or until the
// server ends the connection.
class Flood {
 public:
  Flood(int fd, std::string chunk)
      : thread_([this, fd, chunk = std::move(chunk)] {
          std::size_t at = 0;
          std::chrono::steady_clock::time_point giveUp =
              std::chrono::steady_clock::time_point::max();
          while (!stop_ || (at != 0 && std::chrono::steady_clock::now() < giveUp)) {
            if (stop_ && giveUp == std::chrono::steady_clock::time_point::max()) {
              giveUp = std::chrono::steady_clock::now() + 5s;
            }
            ssize_t n =
                ::send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
              at = (at + static_cast<std::size_t>(n)) % chunk.size();
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
              pollfd p{fd, POLLOUT, 0};
              ::poll(&p, 1, 20);
            } else {
              ended_ = true;
              return;
            }
          }
        }) {}
  ~Flood() { Stop(); }

  // Stops at a chunk's end, so that the stream stays well framed.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // True once the server has ended the connection.
  bool Ended() const { return ended_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

int OpenDescriptors(pid_t pid) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

// ---- Out of file descriptors ---------------------------------------------------------

// The delays of consecutive failed accepts: from 5ms, doubling, never above 1s.
const std::vector<std::string> kBackoff = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                           "160ms", "320ms", "640ms", "1s"};

// Every logged retry follows the one before it in kBackoff, repeats 1s, or starts a new
// run of failures at 5ms.
void ExpectBackoffSequence(const std::vector<std::string>& messages) {
  static const std::regex retry("^http: Accept error: .*; retrying in (\\w+)$");
  int previous = -1;
  for (const auto& message : messages) {
    std::smatch m;
    if (!std::regex_match(message, m, retry)) continue;
    auto at = std::find(kBackoff.begin(), kBackoff.end(), m[1].str());
    ASSERT_NE(at, kBackoff.end()) << message;
    const int index = static_cast<int>(at - kBackoff.begin());
    const bool next = index == previous + 1 || (index == previous && m[1] == "1s");
    EXPECT_TRUE(index == 0 || next)
        << message << " after " << (previous < 0 ? "" : kBackoff[previous]);
    previous = index;
  }
}

TEST(DescriptorExhaustionTest, ConnectedClientsKeepBiddingAndAcceptingResumes) {
  const int port = FreePort();
  const int metricsPort = FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // A descriptor limit that start-up cannot raise.
  ServerProcess process({"--nofile=32:32", VELMORA_BIN, "-addr", address, "-metrics-addr",
                         "127.0.0.1:" + std::to_string(metricsPort)},
                        "/usr/bin/prlimit");
  ASSERT_TRUE(process.WaitForLine("Starting Velmora on"));
  ASSERT_TRUE(WaitUntilAccepting(port));
  // The sanitizers' type check opens a pipe the first time it meets a type: let it meet a
  // whole session, ended by a reset, while descriptors are still free.
  {
    auto warm = Connect(port);
    warm->SendText(BidText("warm", "w", "1100"));
    ASSERT_TRUE(NextText(*warm));
    warm->SendText("{");
    ASSERT_TRUE(NextText(*warm));
    linger hard{1, 0};
    ::setsockopt(warm->Tcp().Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  auto bidder = Connect(port);
  auto watcher = Connect(port);
  // A connection kept alive from before: /health is still answered on it.
  TcpClient prober(port);
  const std::string healthRequest = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";
  prober.Send(healthRequest);
  ASSERT_TRUE(prober.ReadHttpResponse().ends_with("Velmora Online"));

  const std::string exhausted =
      "http: Accept error: accept tcp " + address + ": accept4: too many open files; retrying in ";
  std::vector<std::unique_ptr<TcpClient>> hogs;
  for (int i = 0; i < 40; ++i) hogs.push_back(std::make_unique<TcpClient>(port));
  ASSERT_TRUE(process.WaitForLine(exhausted + "5ms"));
  ASSERT_TRUE(process.WaitForLine(exhausted + "10ms"));

  // Connected clients are served as before: an accepted bid reaches both, a refusal only
  // the bidder.
  bidder->SendText(BidText("a1", "u1", "1500"));
  for (WsClient* client : {bidder.get(), watcher.get()}) {
    auto update = NextText(*client);
    ASSERT_TRUE(update);
    EXPECT_TRUE(IsUpdateOf(*update, "a1", "u1", "1500")) << *update;
  }
  bidder->SendText(BidText("a1", "u2", "1200"));
  EXPECT_EQ(NextText(*bidder),
            "error: bid amount 1200.00 must be higher than current price 1500.00");
  EXPECT_FALSE(watcher->ReadNonPing(200ms, true));
  prober.Send(healthRequest);
  EXPECT_TRUE(prober.ReadHttpResponse().ends_with("Velmora Online"));

  // A newcomer waits in the listen queue while the failures go on, the delay capped at 1s.
  WsClient newcomer(port);
  ASSERT_TRUE(newcomer.Connected());
  ASSERT_TRUE(Eventually([&] { return process.CountLines(exhausted + "1s") >= 2; }, 15s));
  EXPECT_EQ(process.CountLines("retrying in 2s"), 0);

  // Once descriptors are free, the waiting newcomer is taken and joins the auction.
  const int restartsBefore = process.CountLines(exhausted + "5ms");
  hogs.clear();
  ASSERT_TRUE(newcomer.Upgrade(/*path=*/"/ws", {}, 10s)) << newcomer.Response();
  newcomer.SendText(BidText("a1", "u3", "1600"));
  for (WsClient* client : {&newcomer, bidder.get(), watcher.get()}) {
    auto update = NextText(*client);
    ASSERT_TRUE(update);
    EXPECT_TRUE(IsUpdateOf(*update, "a1", "u3", "1600")) << *update;
  }

  // Running out again starts the delays from 5ms: the successful accepts reset them.
  for (int i = 0; i < 40; ++i) hogs.push_back(std::make_unique<TcpClient>(port));
  EXPECT_TRUE(Eventually([&] { return process.CountLines(exhausted + "5ms") > restartsBefore; }));
  hogs.clear();
  ExpectBackoffSequence(process.Messages());
  EXPECT_FALSE(process.WaitForExit(100ms));

  // The metric counts each back-off of the service address the log names.
  const std::string backoffs = "http: Accept error: accept tcp " + address + ": ";
  std::string scraped;
  EXPECT_TRUE(Eventually([&] {
    TcpClient scraper(metricsPort);
    scraper.Send("GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    std::smatch m;
    static const std::regex line(R"(\nvelmora_accept_backoffs_total ([0-9]+)\n)");
    scraped = scraper.ReadAll(2s);
    return std::regex_search(scraped, m, line) && std::stoi(m[1]) > 0 &&
           std::stoi(m[1]) == process.CountLines(backoffs);
  })) << process.CountLines(backoffs)
      << " back-offs logged; scraped:\n"
      << scraped;
}

// ---- The auction bound ---------------------------------------------------------------

// Sends `bids` in batches and reads one answer per bid; gives how many answers were `want`.
int SendAll(WsClient& client, const std::vector<std::string>& bids, const std::string& want) {
  constexpr std::size_t kBatch = 200;  // below the 256 replies a client may have queued
  int matched = 0;
  for (std::size_t start = 0; start < bids.size(); start += kBatch) {
    std::string frames;
    const std::size_t end = std::min(bids.size(), start + kBatch);
    for (std::size_t i = start; i < end; ++i) frames += EncodeWsFrame(WsFrameOf(kWsText, bids[i]));
    client.SendRaw(frames);
    for (std::size_t i = start; i < end; ++i) {
      auto answer = NextText(client);
      if (!answer) return matched;
      matched += *answer == want;
    }
  }
  return matched;
}

std::vector<std::string> FreshBids(const std::string& prefix, int count) {
  std::vector<std::string> bids;
  for (int i = 0; i < count; ++i) bids.push_back(BidText(prefix + std::to_string(i), "u", "1100"));
  return bids;
}

TEST(AuctionBoundTest, FloodOfNewAuctionsStopsAtTheBoundAndMemoryStaysFlat) {
  constexpr int kBound = 50;
  const int port = FreePort();
  ServerProcess process(SmallQuarantine({VELMORA_BIN, "-addr", "127.0.0.1:" + std::to_string(port),
                                         "-max-auctions", std::to_string(kBound)}),
                        "/usr/bin/env");
  ASSERT_TRUE(process.WaitForLine("Starting Velmora on"));
  ASSERT_TRUE(WaitUntilAccepting(port));
  auto client = Connect(port);

  // The first kBound auctions open; from then on a new id is refused.
  int opened = 0;
  for (int i = 0; i < kBound; ++i) {
    client->SendText(BidText("kept" + std::to_string(i), "u", "1100"));
    auto update = NextText(*client);
    opened += update && IsUpdateOf(*update, "kept" + std::to_string(i), "u", "1100");
  }
  ASSERT_EQ(opened, kBound);
  const std::string refused = "error: auction limit reached";
  ASSERT_EQ(SendAll(*client, FreshBids("warm", 1000), refused), 1000);

  // A flood many times the bound: every bid refused, and nothing kept for any of them (kept,
  // they would take some 7 MiB here).
  constexpr int kFlood = 10000;
  const long before = ResidentKiB(process.Pid());
  ASSERT_EQ(SendAll(*client, FreshBids("flood", kFlood), refused), kFlood);
  const long after = ResidentKiB(process.Pid());
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 2 * 1024) << "resident KiB before " << before << ", after " << after;
  EXPECT_EQ(process.CountLines("Bid accepted:"), kBound);
  EXPECT_TRUE(HealthAnswers(port));

  // The auctions already open keep taking bids, and their updates reach every client.
  const int registered = process.CountLines("Client registered.");
  auto watcher = Connect(port);
  ASSERT_TRUE(Eventually([&] { return process.CountLines("Client registered.") > registered; }));
  client->SendText(BidText("kept7", "v", "1200"));
  for (WsClient* reader : {client.get(), watcher.get()}) {
    auto update = NextText(*reader);
    ASSERT_TRUE(update);
    EXPECT_TRUE(IsUpdateOf(*update, "kept7", "v", "1200")) << *update;
  }
  client->SendText(BidText("kept7", "w", "1150"));
  EXPECT_EQ(NextText(*client),
            "error: bid amount 1150.00 must be higher than current price 1200.00");
}

// ---- A client that stops reading, under load -----------------------------------------

struct Seen {
  std::vector<std::string> updates;
  bool closed = false;  // a close frame, or the end of the stream
};

// Reads until `count` updates have come or the time runs out, answering pings.
Seen ReadUpdates(WsClient& client, std::size_t count, std::chrono::milliseconds timeout) {
  Seen seen;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (seen.updates.size() < count && std::chrono::steady_clock::now() < deadline) {
    auto message = NextMessage(client, std::chrono::duration_cast<std::chrono::milliseconds>(
                                           deadline - std::chrono::steady_clock::now()));
    if (message && message->opcode == kWsClose) {
      EXPECT_EQ(message->payload, "") << "the writer's close frame has no payload";
      seen.closed = true;
      break;
    }
    if (!message) {
      seen.closed = client.WaitForClose(100ms);
      break;
    }
    seen.updates.push_back(message->payload);
  }
  return seen;
}

// The most bytes the kernel lets a TCP socket queue for sending; its buffer grows up to this.
long MaxSendBuffer() {
  std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
  long low = 0, initial = 0, most = 0;
  wmem >> low >> initial >> most;
  return most > 0 ? most : 4 << 20;
}

TEST(StalledReaderTest, IsDroppedWhileEveryoneElseGetsEveryUpdateInOrder) {
  constexpr int kWatchers = 3;
  RunningServer server;
  // Registered first, and never read from until the end.
  WsClient stalled(server.port);
  ASSERT_TRUE(stalled.Upgrade());
  std::vector<std::unique_ptr<WsClient>> watchers;
  for (int i = 0; i < kWatchers; ++i) watchers.push_back(Connect(server.port));
  auto bidder = Connect(server.port);
  ASSERT_TRUE(server.process.WaitForLine("Total clients: " + std::to_string(kWatchers + 2)));

  // Each "<" in a bid is announced as "\u003c": a user id of them makes updates six times
  // the size of the bid, so that the updates overflow the stalled client's socket buffers
  // and then its queue of 256.
  const std::string user(440, '<');
  std::string announced;
  for (std::size_t i = 0; i < user.size(); ++i) announced += "\\u003c";
  const long updateSize = static_cast<long>(announced.size()) + 80;
  const long bids = 2 * MaxSendBuffer() / updateSize + 256;
  std::vector<std::string> amounts;
  for (long i = 1; i <= bids; ++i) amounts.push_back(std::to_string(1000 + i));

  std::vector<Seen> seen(kWatchers);
  std::vector<std::thread> readers;
  for (int i = 0; i < kWatchers; ++i) {
    readers.emplace_back([&, i] { seen[i] = ReadUpdates(*watchers[i], amounts.size(), 60s); });
  }
  // The bidder has at most a window of bids unanswered, so it never falls behind itself.
  constexpr std::size_t kWindow = 50;
  std::size_t accepted = 0;
  int healthMissed = 0;
  for (std::size_t start = 0; start < amounts.size() && accepted == start; start += kWindow) {
    healthMissed += !HealthAnswers(server.port);
    const std::size_t end = std::min(amounts.size(), start + kWindow);
    std::string frames;
    for (std::size_t k = start; k < end; ++k) {
      frames += EncodeWsFrame(WsFrameOf(kWsText, BidText("load", user, amounts[k])));
    }
    bidder->SendRaw(frames);
    for (std::size_t k = start; k < end; ++k) {
      auto update = NextText(*bidder);
      if (!update || !IsUpdateOf(*update, "load", announced, amounts[k])) break;
      ++accepted;
    }
  }
  for (auto& reader : readers) reader.join();
  ASSERT_EQ(accepted, amounts.size());
  EXPECT_EQ(healthMissed, 0);

  for (int i = 0; i < kWatchers; ++i) {
    ASSERT_EQ(seen[i].updates.size(), amounts.size()) << "watcher " << i;
    for (std::size_t k = 0; k < amounts.size(); ++k) {
      ASSERT_TRUE(IsUpdateOf(seen[i].updates[k], "load", announced, amounts[k]))
          << "watcher " << i << ", update " << k;
    }
  }

  // The hub dropped the stalled client: a newcomer makes the count the watchers, the bidder
  // and itself.
  WsClient newcomer(server.port);
  ASSERT_TRUE(newcomer.Upgrade());
  ASSERT_TRUE(
      Eventually([&] { return server.process.CountLines("Client registered.") == kWatchers + 3; }));
  const auto messages = server.process.Messages();
  const auto last = std::find_if(messages.rbegin(), messages.rend(), [](const std::string& m) {
    return m.starts_with("Client registered.");
  });
  EXPECT_EQ(*last, "Client registered. Total clients: " + std::to_string(kWatchers + 2));

  // What the stalled client finally reads is the updates queued before the drop, in order,
  // then the end of its connection.
  Seen dropped = ReadUpdates(stalled, amounts.size(), 20s);
  EXPECT_TRUE(dropped.closed);
  EXPECT_LT(dropped.updates.size(), amounts.size());
  for (std::size_t k = 0; k < dropped.updates.size(); ++k) {
    ASSERT_TRUE(IsUpdateOf(dropped.updates[k], "load", announced, amounts[k])) << "update " << k;
  }
}

// ---- What a stranger can send ---------------------------------------------------------

// The start of a GET /health head of exactly `size` bytes that never ends: its last header
// line has no line end.
std::string UnfinishedHead(std::size_t size) {
  std::string head = "GET /health HTTP/1.1\r\nHost: t\r\nX-Pad: ";
  head.resize(size, 'a');
  return head;
}

bool Answered431(TcpClient& client, std::chrono::milliseconds timeout) {
  return client.ReadUntil("\r\n\r\n", timeout)
      .starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n");
}

TEST(HeadBudgetTest, LargestUnfinishedHeadsAreShedAndShortOnesServed) {
  constexpr std::size_t kHead = 250000;
  constexpr int kFit = 4;
  RunningServer server({"-max-head-memory", std::to_string(kFit * kHead)});

  // Six big heads, each stopped short of its end: the budget keeps four, and each one
  // arriving beyond that pushes out one of the largest.
  std::vector<std::unique_ptr<TcpClient>> heads;
  for (int i = 0; i < kFit + 2; ++i) {
    heads.push_back(std::make_unique<TcpClient>(server.port));
    heads.back()->Send(UnfinishedHead(kHead));
  }
  ASSERT_TRUE(server.process.WaitForLine("http: request heads over budget; closed 127.0.0.1:"));
  std::vector<std::unique_ptr<TcpClient>> kept;
  int shed = 0;
  for (auto& head : heads) {
    if (Answered431(*head, 300ms)) {
      EXPECT_TRUE(head->WaitForClose());
      ++shed;
    } else {
      kept.push_back(std::move(head));
    }
  }
  EXPECT_EQ(shed, 2);
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(kFit));

  // With the budget full, newcomers with ordinary heads are served: /health, a WebSocket
  // client, and a short head that comes in two parts, for which a big one goes.
  WellBehaved good(server, "heads");
  good.ExpectServed("with the head budget full");
  TcpClient slow(server.port);
  slow.Send("GET /health HTTP/1.1\r\n");
  std::this_thread::sleep_for(50ms);
  slow.Send("Host: t\r\n\r\n");
  EXPECT_TRUE(slow.ReadHttpResponse().ends_with("Velmora Online"));
  int shedForSlow = 0;
  for (auto& head : kept) shedForSlow += head->ReadAll(300ms).starts_with("HTTP/1.1 431");
  EXPECT_EQ(shedForSlow, 1);

  // A big head that was kept is served like any other once it ends.
  for (auto& head : kept) {
    if (!head->WaitForClose(10ms)) {
      head->Send("\r\n\r\n");
      EXPECT_TRUE(head->ReadHttpResponse().ends_with("Velmora Online"));
      break;
    }
  }
  // An unfinished chunk line of a body is held like a head, and counted with them.
  TcpClient chunked(server.port);
  chunked.Send("POST /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
               std::string(kFit * kHead, 'a'));
  EXPECT_TRUE(Answered431(chunked, 5s));
  good.ExpectServed("after a big chunk line");

  // At most one line per second, however many heads went.
  EXPECT_LE(server.process.CountLines("http: request heads over budget; closed "), 3);
}

TEST(PingFloodTest, AClientThatNeverReadsLosesItsAnswersAndItsConnection) {
  RunningServer server;
  WellBehaved good(server, "pings");
  WsClient stranger(server.port);
  ASSERT_TRUE(stranger.Upgrade());
  // Every ping asks for a pong; the stranger reads none of them.
  std::string pings;
  for (int i = 0; i < 256; ++i) pings += EncodeWsFrame(WsFrameOf(kWsPing, std::string(125, 'p')));
  Flood flood(stranger.Tcp().Fd(), pings);

  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(300ms);
    good.ExpectServed("during a ping flood");
  }
  // Once its socket is full a pong waits at most a second for its turn; after that, the next
  // update to the stranger fails and ends its connection. Updates go on until it has ended,
  // however late a busy machine lets its socket fill.
  std::this_thread::sleep_for(1500ms);
  good.ExpectServed("during a ping flood");
  EXPECT_TRUE(Eventually([&] {
    if (flood.Ended()) return true;
    good.ExpectServed("while the flood ends");
    return false;
  }));
  good.ExpectServed("after a ping flood");
}

TEST(EndlessFragmentsTest, EmptyContinuationsNeitherGrowNorStarveAndAFullMessageEndsThem) {
  RunningServer server;
  WellBehaved good(server, "fragments");
  WsClient stranger(server.port);
  ASSERT_TRUE(stranger.Upgrade());
  WsFrameDraft first = WsFrameOf(kWsText);
  first.fin = false;
  stranger.SendFrame(first);
  WsFrameDraft empty = WsFrameOf(kWsContinuation);
  empty.fin = false;
  std::string frames;
  for (int i = 0; i < 1000; ++i) frames += EncodeWsFrame(empty);
  {
    // A message that never ends, arriving as fast as the server takes it.
    Flood flood(stranger.Tcp().Fd(), frames);
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(300ms);
      good.ExpectServed("during a flood of empty fragments");
    }
    flood.Stop();
    ASSERT_FALSE(flood.Ended());
  }
  // The same message past 512 bytes is refused with 1009, like any other.
  WsFrameDraft big = WsFrameOf(kWsContinuation, std::string(513, 'x'));
  stranger.SendFrame(big);
  std::optional<WsFrame> close;
  for (int i = 0; i < 10 && !(close && close->opcode == kWsClose); ++i) {
    close = stranger.ReadNonPing(10s, true);
  }
  ASSERT_TRUE(close && close->opcode == kWsClose);
  EXPECT_EQ(close->CloseCode(), 1009);
  good.ExpectServed("after a flood of empty fragments");
}

TEST(IdleConnectionsTest, ThousandsHoldADescriptorEachWhileOthersAreServed) {
  constexpr int kSilent = 1000;
  constexpr int kHalfHeads = 1000;
  constexpr int kIdleClients = 300;
  RunningServer server;
  WellBehaved good(server, "idle");
  const int before = OpenDescriptors(server.process.Pid());

  std::vector<std::unique_ptr<TcpClient>> silent;
  for (int i = 0; i < kSilent + kHalfHeads; ++i) {
    silent.push_back(std::make_unique<TcpClient>(server.port));
    ASSERT_TRUE(silent.back()->Connected());
    if (i >= kSilent) silent.back()->Send("GET /ws HTTP/1.1\r\nHost: t\r\n");
  }
  std::vector<std::unique_ptr<WsClient>> idle;
  for (int i = 0; i < kIdleClients; ++i) idle.push_back(Connect(server.port));
  const int all = kSilent + kHalfHeads + kIdleClients;
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors(server.process.Pid()) == before + all; }))
      << OpenDescriptors(server.process.Pid()) - before << " of " << all;
  good.ExpectServed("with thousands of idle connections");

  silent.clear();
  idle.clear();
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors(server.process.Pid()) == before; }))
      << OpenDescriptors(server.process.Pid()) - before << " left";
  good.ExpectServed("after the idle connections left");
}

}  // namespace
