// How many CPUs this process may use: the CPUs of its affinity mask (what `taskset` or a
// container's cpuset allows), lowered to the whole CPUs of a cgroup CPU quota when one is set
// (cpu.max of the process's cgroup v2). Every thread pool of the program is sized from it, never
// from the machine's core count, so that a process allowed 6 of 8 cores runs 6 threads, not 8
// competing for 6.
#pragma once

#include <optional>
#include <string>

namespace vora {

// At least 1. Computed once per process, on first call; any thread may call.
int usableCpuCount();

// The same count computed afresh from the calling thread's current affinity mask.
int currentUsableCpuCount();

// The CPU count a cgroup v2 "cpu.max" text allows: "max ..." means no quota (nullopt); "Q P"
// gives ceil(Q / P), at least 1. nullopt for text that is not of that form.
std::optional<int> cpuQuotaFromCpuMax(const std::string& text);

}  // namespace vora
