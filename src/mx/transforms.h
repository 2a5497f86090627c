// Synchronisation and tracing. Computation is eager, so eval and async_eval only mark the
// points where the models synchronise; compile returns a function that behaves like the traced
// one (the framework retraces per input shape; here it is a thin wrapper).
#pragma once

#include <functional>
#include <vector>

#include "mx/array.h"

namespace mx {

void eval(const std::vector<array>& outputs);
void eval(const array& output);
void async_eval(const std::vector<array>& outputs);

using CompiledFunction = std::function<std::vector<array>(const std::vector<array>&)>;
CompiledFunction compile(CompiledFunction fn);

// Sets the thread count to the number of cores and silences backend warnings; called once per
// process (idempotent, also done on first use of any operation).
void init();

// Gives back the compute threads that serve the calling thread's work, for a thread that hands
// all further computation to another one. Each thread that computes gets its own set of pool
// threads, and while more pool threads exist than CPUs, idle ones stop waiting actively and
// every parallel step then pays for waking them (about a fifth of a network's time here). The
// next computation on the calling thread makes a new set. Call it outside computations.
void release_compute_threads();

// Starts the compute threads that serve the calling thread's work and has each of them set up
// the backend's per-thread state now. Each pool thread otherwise does that on its first parallel
// step, and each time that rebuilds a second pool of threads that the backend keeps for routines
// this program never calls, whose new threads then spin for about 20 ms each: more than a
// CPU-second in a thread's first network pass on 8 CPUs. Call it outside computations, on a
// thread that is about to compute.
void prepare_compute_threads();

}  // namespace mx
