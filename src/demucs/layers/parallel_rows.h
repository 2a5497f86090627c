// Splits [0, count) into contiguous ranges and runs them on up to the machine's core count of
// threads (the calling thread takes one). Small jobs run inline. `body(begin, end)` must not
// throw; ranges never overlap, so bodies may write disjoint outputs without locks.
#pragma once

#include <cstdint>
#include <functional>

namespace demucs {

// `work` is the estimated cost of the whole job in element operations; below about a hundred
// thousand it is not worth a thread.
void parallelRows(int64_t count, int64_t work, const std::function<void(int64_t, int64_t)>& body);

}  // namespace demucs
