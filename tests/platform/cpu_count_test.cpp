#include "platform/cpu_count.h"

#include <sched.h>

#include <gtest/gtest.h>

namespace {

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
  const int restricted = vora::currentUsableCpuCount();
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_EQ(restricted, 1);
}

}  // namespace
