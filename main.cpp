// Velmora: live auctions over WebSocket.

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "internal/build_info/build_info.h"
#include "internal/service/service.h"
#include "settings.h"

namespace {

// Every connection is a descriptor: allow as many as the system lets this process have.
void RaiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void WriteAll(int fd, const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  RaiseOpenFilesLimit();
  // A peer that has gone must not end the process when it is written to.
  std::signal(SIGPIPE, SIG_IGN);

  velmora::SettingsOutcome parsed =
      velmora::ParseSettings(std::vector<std::string>(argv, argv + argc));
  if (parsed.exitStatus) {
    WriteAll(STDERR_FILENO, parsed.output);
    return *parsed.exitStatus;
  }
  if (parsed.settings.version) {
    WriteAll(STDOUT_FILENO, velmora::build_info::VersionLine() + "\n");
    return 0;
  }

  velmora::Service service(parsed.settings);
  service.Run();
  return 1;
}
