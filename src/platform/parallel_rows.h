// Splits [0, count) into contiguous ranges and runs them on up to as many threads as the process
// may use CPUs (usableCpuCount; the calling thread takes one). Small jobs run inline.
// `body(begin, end)` must not throw; ranges never overlap, so bodies may write disjoint outputs
// without locks. Returns when every range is done.
//
// The helper threads come from a process-wide set started on first use and kept until the
// process ends; any thread may call, and a call made while that set is busy (from another
// thread, or from inside a body) runs its ranges on threads of its own. A process that forks
// must not call this in the child before exec.
#pragma once

#include <cstdint>
#include <functional>

namespace vora {

// `work` is the estimated cost of the whole job in element operations; below about a hundred
// thousand it is not worth a thread.
void parallelRows(int64_t count, int64_t work, const std::function<void(int64_t, int64_t)>& body);

}  // namespace vora
