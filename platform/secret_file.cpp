#include "platform/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace platform {
namespace {

// A secret line is short; reading stops here rather than taking in a large file whole.
constexpr std::size_t kMaxRead = 64 * 1024;

Secret Unreadable(std::string_view step, const std::string& path, int error) {
  return {SecretStatus::kUnreadable,
          {},
          std::string(step) + " " + path + ": " + std::generic_category().message(error)};
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Secret ReadSecretLine(const std::string& path) {
  // Non-blocking, so that a FIFO named by mistake is refused below rather than waited on.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.Get() < 0) return Unreadable("open", path, errno);
  // The mode of the file opened, not of whatever the path names a moment later.
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0) return Unreadable("stat", path, errno);
  if (!S_ISREG(status.st_mode)) return Unreadable("read", path, EINVAL);
  if (status.st_mode & (S_IRGRP | S_IROTH)) return {SecretStatus::kOpenToOthers, {}, {}};

  std::string text;
  char buffer[4096];
  while (text.size() < kMaxRead && text.find('\n') == std::string::npos) {
    ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unreadable("read", path, errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  text.resize(std::min(text.find('\n'), text.size()));
  text.erase(text.find_last_not_of(" \t\r") + 1);
  return {SecretStatus::kRead, std::move(text), {}};
}

}  // namespace platform
