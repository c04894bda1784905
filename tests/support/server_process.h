#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

using namespace std::chrono_literals;

// The real binary, started as a child process with its standard error captured line by line.
// The destructor kills it (SIGKILL) if it still runs.
class ServerProcess {
 public:
  // Starts `binary` with `args` (argv[0] is `binary` unless `argv0` is given).
  explicit ServerProcess(std::vector<std::string> args, std::string binary = VELMORA_BIN,
                         std::optional<std::string> argv0 = std::nullopt);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until a line of standard error contains `text`; gives that line, or nothing when
  // the time runs out or the process's standard error ends first.
  std::optional<std::string> WaitForLine(const std::string& text,
                                         std::chrono::milliseconds timeout = 5s);
  // Counts the lines so far that contain `text`.
  int CountLines(const std::string& text);
  // Everything written to standard error so far.
  std::string Stderr();
  // Lines with the "YYYY/MM/DD HH:MM:SS " prefix cut off.
  std::vector<std::string> Messages();

  // Waits for the process to end; gives its exit status, or nothing on timeout.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout = 5s);
  void Kill();
  pid_t Pid() const { return pid_; }

 private:
  void ReadStderr(int fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mutex_;
  std::string stderr_;
  bool stderrEnded_ = false;
};

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();

// True when a connection to 127.0.0.1:port succeeds.
bool PortAccepts(int port);

// Starts the binary listening on a free loopback port and waits for its start-up line.
struct RunningServer {
  explicit RunningServer(std::vector<std::string> extraArgs = {});
  int port;
  ServerProcess process;
};

}  // namespace velmora::testing
