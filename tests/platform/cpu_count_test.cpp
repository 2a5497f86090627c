/*
 * Checks how many CPUs the process may use, from two directions: the text of a cgroup quota and
 * the scheduler's affinity mask. The first test feeds quota strings to a parser, the second
 * narrows this thread's own mask and restores it, and the third starts child processes on chosen
 * CPUs and reads back the mask the kernel reports for them. Expected values come from the mask
 * found at run time, so the tests adapt to the machine.
 */
#include "platform/cpu_count.h"

#include <sched.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace {

// The CPUs of a "Cpus_allowed_list" value such as "0-2,5".
std::set<int> parseCpuList(const std::string& list) {
  std::set<int> cpus;
  std::istringstream in(list);
  std::string part;
  while (std::getline(in, part, ',')) {
    // Without a dash `find` gives npos, so the first `substr` takes the whole part and the range
    // has one member. "0-2,5" becomes {0, 1, 2, 5}, and an empty list gives an empty set.
    const auto dash = part.find('-');
    const int first = std::stoi(part.substr(0, dash));
    const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
    for (int c = first; c <= last; ++c) cpus.insert(c);
  }
  return cpus;
}

// Starts /bin/cat on its own /proc status with `cpus` and returns the child's result.
vora::test::ChildResult statusOfChildOn(const std::vector<int>& cpus) {
  // `/proc/self` is resolved by the process that opens it, so cat reports its own mask and not
  // this test's.
  return vora::test::ChildProcess::start("/bin/cat", {"/proc/self/status"}, {}, cpus).wait();
}

// The "Cpus_allowed_list" value of a /proc status text ("" when missing).
std::string allowedListOf(const std::string& status) {
  const std::string key = "Cpus_allowed_list:\t";
  const auto at = status.find(key);
  if (at == std::string::npos) return "";
  const auto start = at + key.size();
  return status.substr(start, status.find('\n', start) - start);
}

// The text is a quota followed by a period, and the count is their quotient rounded up: 250000 /
// 100000 = 2.5 gives 3. No limit and unusable text both give nullopt.
TEST(CpuCount, ReadsCgroupQuotas) {
  struct Case {
    const char* text;
    std::optional<int> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2},
      {"250000 100000", 3},   // a partial CPU still needs a thread
      {"50000 100000", 1},    // never below one
      {"600000 100000", 6},
      {"", std::nullopt},
      {"abc 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"-5 100000", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vora::cpuQuotaFromCpuMax(c.text), c.cpus) << "cpu.max: '" << c.text << "'";
  }
}

TEST(CpuCount, FollowsTheAffinityMaskNotTheMachine) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  const int allowed = CPU_COUNT(&saved);
  EXPECT_GE(vora::currentUsableCpuCount(), 1);
  // An upper bound and not equality, since a quota may lower the count below the mask.
  EXPECT_LE(vora::currentUsableCpuCount(), allowed);
  if (allowed < 2) GTEST_SKIP() << "needs a process allowed two CPUs";

  // Keep the first allowed CPU only, as `taskset -c N` would.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  // The count is kept and compared only after the mask is restored, because a narrowed mask would
  // carry over to later tests on this thread.
  const int restricted = vora::currentUsableCpuCount();
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_EQ(restricted, 1);
}

TEST(CpuCount, AChildStartedOnChosenCpusRunsOnThoseOnly) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) allowed.push_back(cpu);
  }
  ASSERT_FALSE(allowed.empty());
  // Empty when a single CPU is allowed; the check above makes `begin() + 1` valid.
  const std::vector<int> tail(allowed.begin() + 1, allowed.end());
  struct Case {
    const char* what;
    std::vector<int> cpus;
    std::vector<int> expected;  // empty: the system refuses the mask
  } cases[] = {
      {"no list keeps this process's mask", {}, allowed},
      {"the first allowed CPU", {allowed.front()}, {allowed.front()}},
      {"all allowed CPUs but the first", tail, tail},
      {"a CPU this machine lacks", {CPU_SETSIZE - 1}, {}},
  };
  for (const Case& c : cases) {
    // An empty list means "no list" to the child but "refused" as an expectation, so an empty tail
    // would contradict itself.
    if (c.cpus.empty() && c.expected.empty()) continue;  // a process allowed one CPU has no tail
    // The highest number is a missing CPU only if this process is not allowed it.
    if (c.expected.empty() && CPU_ISSET(CPU_SETSIZE - 1, &saved)) continue;
    const vora::test::ChildResult r = statusOfChildOn(c.cpus);
    if (c.expected.empty()) {
      // The empty output shows that cat itself never ran.
      EXPECT_EQ(r.status, 127) << c.what;
      EXPECT_EQ(r.err, "affinity failed\n") << c.what;
      EXPECT_EQ(r.out, "") << c.what;
    } else {
      EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
      EXPECT_EQ(parseCpuList(allowedListOf(r.out)), std::set<int>(c.expected.begin(), c.expected.end())) << c.what;
    }
  }
}

}  // namespace
