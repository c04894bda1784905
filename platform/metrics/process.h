#pragma once

// The standard process_* metrics of the running process, read from /proc at each scrape.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/metrics/registry.h"

namespace platform::metrics {

// The fields of /proc/<pid>/stat that the process metrics use, in the kernel's units.
struct ProcStat {
  std::uint64_t userTicks = 0;
  std::uint64_t systemTicks = 0;
  std::uint64_t startTicks = 0;  // after boot
  std::uint64_t residentPages = 0;
};

// Parses the text of /proc/<pid>/stat; nullopt when it is not in the kernel's form.
std::optional<ProcStat> ParseProcStat(std::string_view text);

// Adds process_cpu_seconds_total, process_resident_memory_bytes, process_start_time_seconds,
// process_open_fds and process_max_fds.
void AddProcessMetrics(Registry& registry);

}  // namespace platform::metrics
