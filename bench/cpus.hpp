#pragma once

// Where a benchmark's threads run: a thread and its peer each bound to a CPU of their own, the
// same for the measured side and its baseline, because where the scheduler puts them otherwise
// moves the figures more than the sides differ.

#include <pthread.h>
#include <sched.h>

#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace korvalith::bench {

inline cpu_set_t only_cpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return set;
}

// Binds one thread (0: the calling one) to one CPU; false when the system refuses.
inline bool pin_thread(int tid, int cpu) {
  const cpu_set_t set = only_cpu(cpu);
  return ::sched_setaffinity(tid, sizeof set, &set) == 0;
}

inline bool pin_thread(std::thread& thread, int cpu) {
  const cpu_set_t set = only_cpu(cpu);
  return ::pthread_setaffinity_np(thread.native_handle(), sizeof set, &set) == 0;
}

// Two CPUs this process may run on, for a server and its client; none when it has only one.
inline std::optional<std::pair<int, int>> two_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  if (cpus.size() < 2) return std::nullopt;
  return std::pair{cpus[0], cpus[1]};
}

// The calling thread's CPUs while it lives, given back at its end.
class KeptAffinity {
 public:
  KeptAffinity() { kept_ = ::sched_getaffinity(0, sizeof set_, &set_) == 0; }
  ~KeptAffinity() {
    if (kept_) ::sched_setaffinity(0, sizeof set_, &set_);
  }
  KeptAffinity(const KeptAffinity&) = delete;
  KeptAffinity& operator=(const KeptAffinity&) = delete;

 private:
  cpu_set_t set_{};
  bool kept_ = false;
};

}  // namespace korvalith::bench
