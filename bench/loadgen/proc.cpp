#include "bench/loadgen/proc.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace loadgen {

namespace {

std::vector<pid_t> Tasks(pid_t pid) {
  std::vector<pid_t> tasks;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return tasks;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    tasks.push_back(static_cast<pid_t>(std::atol(e->d_name)));
  }
  ::closedir(d);
  return tasks;
}

// Field `field` (0: run time, 1: wait time) of schedstat, summed over the tasks of `pid`.
std::int64_t SchedStat(pid_t pid, int field) {
  std::vector<pid_t> tasks = Tasks(pid);
  if (tasks.empty()) return -1;
  std::int64_t total = 0;
  for (pid_t t : tasks) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(t) + "/schedstat");
    long long run = 0, wait = 0;
    if (in >> run >> wait) total += field == 0 ? run : wait;
  }
  return total;
}

}  // namespace

std::int64_t ProcessCpuNs(pid_t pid) {
  return SchedStat(pid, 0);
}

std::int64_t ProcessWaitNs(pid_t pid) {
  return SchedStat(pid, 1);
}

std::int64_t SelfCpuNs() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ns = [](const timeval& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 +
           static_cast<std::int64_t>(t.tv_usec) * 1000;
  };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

std::int64_t ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream fields(line.substr(6));
      long long kib = 0;
      fields >> kib;
      return kib * 1024;
    }
  }
  return -1;
}

std::int64_t OpenFilesLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(14));
      long long soft = -1;
      fields >> soft;
      return soft;
    }
  }
  return -1;
}

std::int64_t RaiseOwnOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<std::int64_t>(limit.rlim_cur);
}

bool PinProcess(pid_t pid, int cpu, std::string& why) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  std::vector<pid_t> tasks = Tasks(pid == 0 ? ::getpid() : pid);
  if (tasks.empty()) {
    why = "no such process " + std::to_string(pid);
    return false;
  }
  for (pid_t t : tasks) {
    if (::sched_setaffinity(t, sizeof set, &set) != 0) {
      why = "sched_setaffinity(" + std::to_string(t) + "): " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

int OnlineCpus() {
  return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace loadgen
