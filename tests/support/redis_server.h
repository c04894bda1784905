#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/redis/reply.h"
#include "tests/support/server_process.h"

namespace velmora::testing {

// One command to the Redis server (or sentinel) on 127.0.0.1:port, on a connection of its
// own; throws when there is no reply in time.
platform::redis::Reply RedisCommand(int port, const std::vector<std::string>& args);

// A redis-server of the test's own, on a free loopback port, with its files in a temporary
// folder; killed by PID when the object goes.
class RedisServer {
 public:
  // `persist`: an append-only file written on every command, so that a kill loses nothing.
  // `extraArgs` go to redis-server after ours ("--replicaof", "127.0.0.1", "6390", say).
  explicit RedisServer(bool persist = false, std::vector<std::string> extraArgs = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // One command on a connection of its own; throws when there is no reply in time.
  platform::redis::Reply Command(const std::vector<std::string>& args);
  // A GET's text; empty when the key is missing.
  std::string Get(const std::string& key);

  void Kill();    // SIGKILL, and wait for the process to end
  void Start();   // again, on the same port and folder
  void Pause();   // SIGSTOP
  void Resume();  // SIGCONT

 private:
  int port_;
  bool persist_;
  std::vector<std::string> extraArgs_;
  std::string folder_;
  std::unique_ptr<ServerProcess> process_;
};

// An instance with -store redis on `redis`, once both its connections are made.
std::unique_ptr<RunningServer> StartOnRedis(const RedisServer& redis,
                                            std::vector<std::string> extraArgs = {});
// The same, on Redis at `address` (through a proxy, say).
std::unique_ptr<RunningServer> StartOnRedis(const std::string& address,
                                            std::vector<std::string> extraArgs = {});

// GET `path` on the instance: the status code and the body.
std::pair<int, std::string> HttpGet(int port, const std::string& path);

// Waits until `count` lines of the process's log contain `text`.
bool WaitForCount(ServerProcess& process, const std::string& text, int count,
                  std::chrono::milliseconds timeout = 5s);

}  // namespace velmora::testing
