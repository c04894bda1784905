/*
 * Launches a binary as a child process, captures its standard error through a pipe drained by a
 * reader thread, and lets tests wait on that output or on the child's exit. The reader thread
 * appends to stderr_ under mutex_ and wakes waiters on a condition variable shared by every
 * instance, so each waiter rechecks its own buffer. WaitForExit reaps the child and joins the
 * reader; the destructor kills, reaps and joins in that order. FreePort, PortAccepts and
 * RunningServer start the server on a loopback port and wait until it accepts.
 */
#include "tests/support/server_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <sstream>
#include <stdexcept>

namespace velmora::testing {
namespace {

std::condition_variable& Changed() {
  static std::condition_variable changed;
  return changed;
}

}  // namespace

ServerProcess::ServerProcess(std::vector<std::string> args, std::string binary,
                             std::optional<std::string> argv0) {
  int pipeFds[2];
  // O_CLOEXEC closes both pipe ends in a child at execv, and only the dup2 copy on standard error
  // survives, so the reader sees end of stream when this child exits and not when some other child
  // does.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> words;
  // argv points into words, which lives on in this frame; fork gives the child its own copy before
  // execv.
  words.push_back(argv0.value_or(binary));
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(pipeFds[1], STDERR_FILENO);
    // Standard input reads from /dev/null; if execv fails, the child exits with 127, which
    // WaitForExit then reports.
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  reader_ = std::thread([this, fd = pipeFds[0]] { ReadStderr(fd); });
}

ServerProcess::~ServerProcess() {
  Kill();
  WaitForExit(10s);
  if (reader_.joinable()) reader_.join();
}

void ServerProcess::ReadStderr(int fd) {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read interrupted by a signal is retried; zero or an error marks the end of standard error.
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard guard(mutex_);
    if (n <= 0) {
      stderrEnded_ = true;
      Changed().notify_all();
      break;
    }
    stderr_.append(chunk, static_cast<std::size_t>(n));
    Changed().notify_all();
  }
  ::close(fd);
}

std::optional<std::string> ServerProcess::WaitForLine(const std::string& text,
                                                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::istringstream lines(stderr_);
    std::string line;
    while (std::getline(lines, line)) {
      // A line counts only once its newline has arrived; when the output ends in a partial line,
      // that last line is skipped while the process still writes.
      if (line.find(text) != std::string::npos && !lines.eof()) return line;
    }
    if (stderrEnded_) {
      if (line.find(text) != std::string::npos) return line;
      return std::nullopt;
    }
    // Output from any instance wakes this wait, so the loop rescans the whole buffer and stops at
    // the fixed deadline.
    if (Changed().wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

int ServerProcess::CountLines(const std::string& text) {
  int count = 0;
  // Each line adds at most one, however often it contains text.
  for (const auto& message : Messages()) count += message.find(text) != std::string::npos;
  return count;
}

std::string ServerProcess::Stderr() {
  std::lock_guard guard(mutex_);
  return stderr_;
}

std::vector<std::string> ServerProcess::Messages() {
  std::vector<std::string> messages;
  // Lines shorter than the 20-character prefix are kept whole.
  std::istringstream lines(Stderr());
  std::string line;
  while (std::getline(lines, line)) messages.push_back(line.size() >= 20 ? line.substr(20) : line);
  return messages;
}

std::optional<int> ServerProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A child ended by a signal reports 128 plus the signal number, so SIGKILL gives 137; the
      // reader is joined here because the pipe reaches end of stream once the child is gone.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void ServerProcess::Kill() {
  // Once the child is reaped, status_ is set and its PID may be reused, so no signal is sent after
  // that.
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

// Binding to port 0 makes the kernel choose a free port, which getsockname reads back; the socket
// is closed before returning, so the port is only likely to stay free.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool PortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return accepted;
}

RunningServer::RunningServer(std::vector<std::string> extraArgs)
    : port(FreePort()), process([&] {
        std::vector<std::string> args{"-addr", "127.0.0.1:" + std::to_string(port)};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        return args;
      }()) {
  if (!process.WaitForLine("Starting Velmora on")) {
    throw std::runtime_error("the server did not start: " + process.Stderr());
  }
  // The start-up line comes just before listening begins: wait until the port answers.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!PortAccepts(port)) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the server does not accept connections: " + process.Stderr());
    }
    std::this_thread::sleep_for(2ms);
  }
}

}  // namespace velmora::testing
