#include "velkor/utils/threads.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <omp.h>

#include <ATen/Parallel.h>
#include <torch/torch.h>

namespace velkor {

namespace {

// Jiffies summed over the CPUs of `cpus`, read from /proc/stat.
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};

bool read_cpu_times(const cpu_set_t& cpus, CpuTimes& times) {
  std::ifstream stat("/proc/stat");
  if (!stat) return false;
  times = CpuTimes{};
  std::string line;
  bool any = false;
  while (std::getline(stat, line)) {
    // Per-CPU lines are "cpuN user nice system idle iowait irq softirq steal ...";
    // the first line ("cpu ") sums all CPUs and is skipped.
    if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || line[3] == ' ') continue;
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    if (!fields || cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &cpus)) continue;
    // Steal time is taken by the hypervisor: as unavailable as a busy core.
    const uint64_t busy = user + nice + system + irq + softirq + steal;
    times.busy += busy;
    times.total += busy + idle + iowait;
    any = true;
  }
  return any;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// CPUs that other processes keep busy, averaged over `window`; our own CPU
// time in the window is taken out. 0 when /proc/stat cannot be read.
double busy_cpus_of_others(const cpu_set_t& cpus, int cpu_count, std::chrono::milliseconds window) {
  CpuTimes before, after;
  const double own_before = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  if (!read_cpu_times(cpus, before)) return 0.0;
  std::this_thread::sleep_for(window);
  if (!read_cpu_times(cpus, after)) return 0.0;
  const double own = process_cpu_seconds() - own_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t total = after.total - before.total;
  if (total == 0 || after.busy < before.busy) return 0.0;
  const double busy_share = static_cast<double>(after.busy - before.busy) / static_cast<double>(total);
  const double own_cpus = wall > 0 ? own / wall : 0.0;
  return std::max(0.0, busy_share * cpu_count - own_cpus);
}

// The CPU quota of the process's cgroup (v2 "cpu.max": "<quota> <period>"),
// rounded up, or 0 when there is none. Containers started with a CPU limit
// still show every host CPU in the affinity mask.
int cgroup_cpu_quota() {
  std::ifstream file("/sys/fs/cgroup/cpu.max");
  std::string quota;
  double period = 0;
  if (!(file >> quota >> period) || quota == "max" || period <= 0) return 0;
  const double cpus = std::atof(quota.c_str()) / period;
  return cpus > 0 ? static_cast<int>(std::ceil(cpus)) : 0;
}

}  // namespace

int pick_thread_count(int usable_cpus, double busy_cpus) {
  if (usable_cpus < 1) return 1;
  const int free_cpus = static_cast<int>(std::lround(usable_cpus - std::max(0.0, busy_cpus)));
  // Below half, LibTorch would get a smaller share of a crowded machine than
  // the other processes; half also never does worse than a fixed half.
  const int floor_threads = (usable_cpus + 1) / 2;
  return std::clamp(free_cpus, floor_threads, usable_cpus);
}

int allowed_threads() { return std::clamp(omp_get_thread_limit(), 1, kMaxThreads); }

void use_all_cores() {
  const int allowed = allowed_threads();
  // A count the user chose (OMP_NUM_THREADS), or the caller did (a test, an
  // embedding program: a count other than LibTorch's default), stays, within the limit.
  if (std::getenv("OMP_NUM_THREADS") != nullptr || torch::get_num_threads() != at::intraop_default_num_threads()) {
    if (torch::get_num_threads() > allowed) torch::set_num_threads(allowed);
    return;
  }

  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  int cpu_count = 0;
  if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0) cpu_count = CPU_COUNT(&cpus);
  if (cpu_count < 1) {
    cpu_count = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int cpu = 0; cpu < cpu_count && cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &cpus);
  }

  const double busy = busy_cpus_of_others(cpus, cpu_count, std::chrono::milliseconds(100));
  int threads = pick_thread_count(cpu_count, busy);
  const int quota = cgroup_cpu_quota();
  if (quota > 0) threads = std::min(threads, quota);
  torch::set_num_threads(std::min(threads, allowed));
}

}  // namespace velkor
