/*
 * Runs a private redis-server child for tests and talks to it over short-lived loopback
 * connections. The constructor makes a temporary folder and calls Start, which launches the
 * process and polls PING until it answers. Kill, Pause and Resume act on the child by signal, and
 * Start may run again on the same port and folder. RedisCommand sends one formatted command and
 * feeds the bytes it receives to a ReplyReader until a whole reply is parsed. StartOnRedis
 * launches the server binary against a Redis address and waits on its log and its /ready endpoint.
 */
#include "tests/support/redis_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tests/support/tcp_client.h"

namespace velmora::testing {

RedisServer::RedisServer(bool persist, std::vector<std::string> extraArgs)
    : port_(FreePort()), persist_(persist), extraArgs_(std::move(extraArgs)) {
  // mkdtemp fills in the XXXXXX inside the array itself, so folder_ is copied from the array after
  // the call and before Start uses it.
  char folder[] = "/tmp/velmora-redis-XXXXXX";
  if (::mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = folder;
  Start();
}

RedisServer::~RedisServer() {
  // The child is killed and reaped before its folder is removed, so it no longer writes files
  // there; removal errors are ignored.
  Kill();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void RedisServer::Start() {
  // An empty --save turns off snapshots; with persist, the append-only file in folder_ is replayed
  // when Start runs again after Kill.
  std::vector<std::string> args{"--port",       std::to_string(port_),
                                "--bind",       "127.0.0.1",
                                "--dir",        folder_,
                                "--save",       "",
                                "--logfile",    folder_ + "/redis.log",
                                "--appendonly", persist_ ? "yes" : "no"};
  if (persist_) args.insert(args.end(), {"--appendfsync", "always"});
  args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
  process_ = std::make_unique<ServerProcess>(args, "/usr/bin/redis-server");
  // While the server boots, refused connections and parse errors surface as exceptions and are
  // swallowed; PING is retried every 10 ms for up to 10 s.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    try {
      if (Command({"PING"}).text == "PONG") return;
    } catch (const std::exception&) {
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no redis-server");
    std::this_thread::sleep_for(10ms);
  }
}

void RedisServer::Kill() {
  if (!process_) return;
  Resume();  // a stopped process would not see the kill until continued
  process_->Kill();
  process_->WaitForExit(10s);
  process_.reset();
}

void RedisServer::Pause() {
  if (process_) ::kill(process_->Pid(), SIGSTOP);
}

void RedisServer::Resume() {
  if (process_) ::kill(process_->Pid(), SIGCONT);
}

platform::redis::Reply RedisServer::Command(const std::vector<std::string>& args) {
  return RedisCommand(port_, args);
}

platform::redis::Reply RedisCommand(int port, const std::vector<std::string>& args) {
  TcpClient client(port);
  if (!client.Connected()) throw std::runtime_error("redis-server does not accept");
  client.Send(platform::redis::FormatCommand(args));
  platform::redis::ReplyReader reader;
  // One deadline covers the whole reply, so the poll timeout shrinks each round; a reply split
  // over several recv calls is fed piece by piece until Next yields a value.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    auto next = reader.Next();
    // A malformed reply ends the call at once instead of waiting for more bytes.
    if (next.error) throw std::runtime_error(next.error.Message());
    if (next.value) return *next.value;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{client.Fd(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      throw std::runtime_error("no reply from redis-server");
    }
    char chunk[4096];
    ssize_t n = ::recv(client.Fd(), chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("redis-server closed the connection");
    reader.Feed({chunk, static_cast<std::size_t>(n)});
  }
}

std::string RedisServer::Get(const std::string& key) {
  return Command({"GET", key}).text;
}

std::unique_ptr<RunningServer> StartOnRedis(const RedisServer& redis,
                                            std::vector<std::string> extraArgs) {
  return StartOnRedis(redis.Address(), std::move(extraArgs));
}

std::unique_ptr<RunningServer> StartOnRedis(const std::string& address,
                                            std::vector<std::string> extraArgs) {
  // The store flags go after the caller's own arguments.
  extraArgs.insert(extraArgs.end(), {"-store", "redis", "-redis", address});
  auto server = std::make_unique<RunningServer>(extraArgs);
  // One connection for bids, one for the update feed.
  if (!WaitForCount(server->process, "Redis: connected to ", 2)) {
    throw std::runtime_error("the instance did not connect: " + server->process.Stderr());
  }
  // Bids are decided once the feed has its place too; a server that is no master (a test's
  // replica) keeps it from being ready for good.
  auto starting = [&] {
    // A non-200 status with "redis: connecting" keeps the loop going; a 200, or any other reason,
    // ends it and the server is returned as it is.
    auto [status, reason] = HttpGet(server->port, "/ready");
    return status != 200 &&
           (reason == "redis: connecting" || reason == "redis: update feed starting");
  };
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (starting()) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the instance is not ready: " + server->process.Stderr());
    }
    std::this_thread::sleep_for(5ms);
  }
  return server;
}

std::pair<int, std::string> HttpGet(int port, const std::string& path) {
  TcpClient http(port);
  // Connection: close makes the server end the connection, so ReadAll returns at end of stream
  // instead of after its full 3 s.
  http.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string response = http.ReadAll(3s);
  std::size_t bodyAt = response.find("\r\n\r\n");
  if (!response.starts_with("HTTP/1.1 ") || bodyAt == std::string::npos) return {0, response};
  // For "HTTP/1.1 200 OK" the three characters from index 9 give 200; a response without that
  // prefix or without a blank line gives 0 and the raw text.
  return {std::stoi(response.substr(9, 3)), response.substr(bodyAt + 4)};
}

bool WaitForCount(ServerProcess& process, const std::string& text, int count,
                  std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each poll rereads all of standard error, and a log line counts once however often it contains
  // text.
  while (process.CountLines(text) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace velmora::testing
