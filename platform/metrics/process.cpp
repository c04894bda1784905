/*
 * Reads the process figures from procfs and getrlimit each time the registry asks, through reader
 * functions that AddProcessMetrics registers. Each reader returns nullopt when a file cannot be
 * opened or does not parse, and the registry then writes no sample for it. /proc/self/stat is
 * parsed by ParseProcStat into ticks and pages, which the readers convert with sysconf's
 * clock-tick rate and page size.
 */
#include "platform/metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace platform::metrics {
namespace {

std::optional<std::string> ReadWhole(const char* path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The whole text must be decimal digits: "12 " or "-1" gives nullopt.
std::optional<std::uint64_t> Unsigned(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<ProcStat> ReadProcStat() {
  auto text = ReadWhole("/proc/self/stat");
  if (!text) return std::nullopt;
  return ParseProcStat(*text);
}

// Seconds since 1970 at which the machine booted ("btime" of /proc/stat).
std::optional<std::uint64_t> BootTime() {
  auto text = ReadWhole("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    // Only the first btime line counts; nullopt when no line has one or its value is not a plain
    // number.
    if (line.starts_with("btime ")) return Unsigned(std::string_view(line).substr(6));
  }
  return std::nullopt;
}

// Descriptors open now, without the one that lists them.
std::optional<double> OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  const int own = ::dirfd(dir);
  double count = 0;
  while (dirent* entry = ::readdir(dir)) {
    // "." and ".." fail to parse and are not counted, nor is the descriptor the DIR itself holds.
    auto fd = Unsigned(entry->d_name);
    if (fd && static_cast<int>(*fd) != own) ++count;
  }
  ::closedir(dir);
  return count;
}

double TicksPerSecond() {
  return static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  // The command name, in parentheses, may itself hold spaces and parentheses.
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;  // fields[0] is the state, the stat's third field
  // Splitting starts after the last ')', so a command name such as "a) b" cannot shift the fields.
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // The stat's fields 14 (utime), 15 (stime), 22 (starttime) and 24 (rss), counted from 1.
  auto field = [&](std::size_t number) -> std::optional<std::uint64_t> {
    // Field n sits at fields[n - 3], since fields[0] is field 3: utime, field 14, is fields[11].
    // Too few fields give nullopt rather than an index past the end.
    if (number - 3 >= fields.size()) return std::nullopt;
    return Unsigned(fields[number - 3]);
  };
  auto user = field(14), system = field(15), start = field(22), resident = field(24);
  // Any of the four fields missing, or not a plain unsigned number, rejects the whole text.
  if (!user || !system || !start || !resident) return std::nullopt;
  return ProcStat{*user, *system, *start, *resident};
}

void AddProcessMetrics(Registry& registry) {
  registry.AddCounterReader(
      "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
      []() -> std::optional<double> {
        auto stat = ReadProcStat();
        if (!stat) return std::nullopt;
        // Ticks to seconds: 250 user plus system ticks at 100 ticks per second give 2.5.
        return static_cast<double>(stat->userTicks + stat->systemTicks) / TicksPerSecond();
      });
  registry.AddGaugeReader("process_resident_memory_bytes", "Resident memory size in bytes.",
                          []() -> std::optional<double> {
                            auto stat = ReadProcStat();
                            if (!stat) return std::nullopt;
                            // Pages times page size: 1000 pages of 4096 bytes give 4096000.
                            return static_cast<double>(stat->residentPages) *
                                   static_cast<double>(::sysconf(_SC_PAGESIZE));
                          });
  registry.AddGaugeReader("process_start_time_seconds",
                          "Start time of the process since unix epoch in seconds.",
                          []() -> std::optional<double> {
                            auto stat = ReadProcStat();
                            auto boot = BootTime();
                            if (!stat || !boot) return std::nullopt;
                            // Boot time plus the start offset, since starttime is counted in ticks
                            // after boot.
                            return static_cast<double>(*boot) +
                                   static_cast<double>(stat->startTicks) / TicksPerSecond();
                          });
  registry.AddGaugeReader("process_open_fds", "Number of open file descriptors.", OpenDescriptors);
  registry.AddGaugeReader("process_max_fds", "Maximum number of open file descriptors.",
                          []() -> std::optional<double> {
                            rlimit limit{};
                            if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
                            // An unlimited soft limit has no number, so no sample is written.
                            if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
                            return static_cast<double>(limit.rlim_cur);
                          });
}

}  // namespace platform::metrics
