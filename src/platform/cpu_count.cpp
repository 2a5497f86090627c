/*
 * Counts the CPUs open to the process by combining two limits. The affinity mask gives a starting
 * count, which the smallest quota found between the process's cgroup and the root can only lower.
 * Either source may be unreadable: the mask then falls back to the hardware count, and a missing
 * quota leaves the count as it was.
 */
#include "platform/cpu_count.h"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>

namespace vora {
namespace {

int affinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The cgroup v2 path of this process ("0::/some/path" in /proc/self/cgroup).
std::optional<std::string> cgroupPath() {
  std::ifstream file("/proc/self/cgroup");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return std::nullopt;
}

std::optional<int> quotaCount() {
  const auto path = cgroupPath();
  if (!path) return std::nullopt;
  // The quota of any ancestor limits us too; take the smallest on the way up.
  std::optional<int> best;
  std::string dir = *path;
  // For "/a/b" this reads cpu.max in /a/b, then /a, then /; a folder without a readable file is
  // passed over.
  while (true) {
    std::ifstream file("/sys/fs/cgroup" + dir + (dir.empty() || dir.back() != '/' ? "/" : "") + "cpu.max");
    std::stringstream text;
    if (file) {
      text << file.rdbuf();
      if (auto n = cpuQuotaFromCpuMax(text.str())) best = best ? std::min(*best, *n) : *n;
    }
    if (dir.empty() || dir == "/") break;
    const auto slash = dir.find_last_of('/');
    dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
  }
  return best;
}

}  // namespace

std::optional<int> cpuQuotaFromCpuMax(const std::string& text) {
  std::istringstream in(text);
  std::string quota;
  int64_t period = 0;
  if (!(in >> quota >> period) || period <= 0 || quota == "max") return std::nullopt;
  int64_t q = 0;
  for (char c : quota) {
    // Checking q before multiplying keeps q * 10 far below the int64_t limit, however many digits
    // follow.
    if (c < '0' || c > '9' || q > (int64_t{1} << 40)) return std::nullopt;
    q = q * 10 + (c - '0');
  }
  if (quota.empty()) return std::nullopt;
  // Rounds up: "150000 100000" gives (150000 + 99999) / 100000 = 2.
  const int64_t cpus = std::max<int64_t>(1, (q + period - 1) / period);
  return static_cast<int>(std::min<int64_t>(cpus, 1 << 20));
}

int currentUsableCpuCount() {
  int n = affinityCount();
  if (auto quota = quotaCount()) n = std::min(n, *quota);
  return std::max(1, n);
}

int usableCpuCount() {
  static const int count = currentUsableCpuCount();
  return count;
}

}  // namespace vora
