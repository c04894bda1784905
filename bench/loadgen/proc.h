#pragma once

// What /proc tells about a process: CPU time, resident memory, open-files limit; and
// pinning processes to cores.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace loadgen {

// CPU time of every thread of `pid` in nanoseconds (run time from schedstat, summed over
// its tasks); -1 when the process cannot be read.
std::int64_t ProcessCpuNs(pid_t pid);

// Time every thread of `pid` spent runnable but waiting for a core (schedstat), in
// nanoseconds; -1 when unreadable. High when other processes compete for the core.
std::int64_t ProcessWaitNs(pid_t pid);

// This process's own CPU time (user + system), in nanoseconds.
std::int64_t SelfCpuNs();

// VmRSS of `pid` in bytes; -1 when unreadable.
std::int64_t ResidentBytes(pid_t pid);

// The soft open-files limit of `pid` from /proc/PID/limits; -1 when unreadable.
std::int64_t OpenFilesLimit(pid_t pid);

// Raises this process's soft open-files limit to its hard limit; returns the new limit.
std::int64_t RaiseOwnOpenFilesLimit();

// Pins every thread of `pid` (0: this process) to `cpu`; false with `why` set on failure.
bool PinProcess(pid_t pid, int cpu, std::string& why);

int OnlineCpus();

}  // namespace loadgen
