// Measures the server's resident memory with many idle WebSocket connections. Built on
// request (target websocket_idle_memory) and run by hand, e.g.
//   websocket_idle_memory 10000
// With --exit-when-idle after the count it exits while the connections are idle, so that a
// heap profiler shows what they hold as left allocated:
//   heaptrack websocket_idle_memory 4000 --exit-when-idle
// The clients run in a child process, so that each side has its own descriptor limit.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/hub/client.h"
#include "internal/hub/hub.h"
#include "platform/http/server.h"
#include "platform/log.h"
#include "tests/support/echo_handler.h"
#include "tests/support/server_process.h"
#include "tests/support/ws_client.h"

namespace {

namespace asio = boost::asio;

long RssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void RaiseOpenFilesLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The child: opens `count` upgraded connections, reports on `ready`, then idles.
[[noreturn]] void RunClients(int port, int count, int ready) {
  std::vector<int> fds;
  const std::string request = velmora::testing::WsUpgradeRequest(port);
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      std::_Exit(1);
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
    if (!head.starts_with("HTTP/1.1 101 ")) {
      std::fprintf(stderr, "connection %d refused: %s\n", i, head.c_str());
      std::_Exit(1);
    }
    fds.push_back(fd);
  }
  char done = 1;
  if (::write(ready, &done, 1) != 1) std::_Exit(1);
  ::pause();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const bool exitWhenIdle = argc > 2 && std::string_view(argv[2]) == "--exit-when-idle";
  RaiseOpenFilesLimit();
  const int port = velmora::testing::FreePort();
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return 1;

  velmora::metrics::ServiceMetrics metrics;
  platform::http::HeadBudget heads(platform::http::kDefaultMaxHeadMemory);
  const platform::websocket::Upgrader upgrader;
  asio::io_context io(1);
  auto hub = velmora::hub::NewHub(metrics);
  platform::http::Router router;
  auto echo = std::make_shared<velmora::testing::EchoHandler>(hub);
  router.Handle("/ws", [&upgrader, hub, echo](platform::http::ResponseWriter& w,
                                              const platform::http::Request& r) {
    return velmora::hub::ServeWs(upgrader, hub, w, r, echo);
  });
  asio::co_spawn(io, hub->Run(), asio::detached);
  asio::co_spawn(io,
                 platform::http::ListenAndServe("127.0.0.1:" + std::to_string(port), router, heads),
                 asio::detached);
  platform::log::SetOutput([](std::string_view) {});  // one line per connection otherwise
  io.poll();

  const long before = RssKiB();
  const struct mallinfo2 base = ::mallinfo2();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    RunClients(port, count, pipeFds[1]);
  }
  ::close(pipeFds[1]);

  int status = 1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        for (int i = 0; i < 1200 && hub->Clients.size() < static_cast<std::size_t>(count); ++i) {
          timer.expires_after(std::chrono::milliseconds(100));
          co_await timer.async_wait(asio::use_awaitable);
        }
        // Let the HTTP tasks that handed their connections over finish.
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        const long idle = RssKiB();
        const struct mallinfo2 heap = ::mallinfo2();
        std::printf("connections registered: %zu\n", hub->Clients.size());
        std::printf("VmRSS before: %ld KiB, with the connections: %ld KiB\n", before, idle);
        std::printf("per connection: %.2f KiB resident, %.2f KiB of heap in use\n",
                    double(idle - before) / count,
                    (double(heap.uordblks) - double(base.uordblks)) / 1024 / count);
        status = hub->Clients.size() == static_cast<std::size_t>(count) ? 0 : 1;
        if (exitWhenIdle) {
          // Under heaptrack, whatever is still allocated at this exit is what the idle
          // connections hold.
          ::kill(child, SIGKILL);
          std::fflush(stdout);
          ::_exit(status);
        }
        // What is still held once every connection has gone shows what they leave behind.
        ::kill(child, SIGKILL);
        for (int i = 0; i < 100 && !hub->Clients.empty(); ++i) {
          timer.expires_after(std::chrono::milliseconds(100));
          co_await timer.async_wait(asio::use_awaitable);
        }
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        const struct mallinfo2 after = ::mallinfo2();
        std::printf("after all left: %zu clients, %.2f KiB of heap still in use per connection\n",
                    hub->Clients.size(),
                    (double(after.uordblks) - double(base.uordblks)) / 1024 / count);
        io.stop();
      },
      asio::detached);
  io.run();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return status;
}
