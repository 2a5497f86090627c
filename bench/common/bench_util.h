// Small helpers shared by the benchmark programs: wall-clock timing, the machine's practical
// matrix-product rate measured in the same run, and peak resident memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Seconds taken by the best of `repeats` runs of fn.
double bestSeconds(const std::function<void()>& fn, int repeats = 3);

// FLOP/s of one plain 2048x2048 float32 matrix product through the array layer (best of 20
// after half a second of warm-up).
double referenceMatmulFlops();

// `duration` seconds of an interleaved stereo test signal at 44.1 kHz: two tones on each side.
std::vector<float> stereoTestSignal(double duration);

// Peak resident set size of this process so far, in bytes.
int64_t peakResidentBytes();

// The value of a "Key:" line of /proc/PID/status with its leading blanks trimmed ("VmHWM" gives
// "1234 kB"); "" when the process or the line is missing.
std::string processStatusField(int pid, const std::string& key);

// Runs `argv0 args...` (this same program, usually, with a mode argument) and returns the peak
// resident bytes it printed on its last stdout line ("peak <bytes>"); -1 on failure.
int64_t peakOfChild(const std::string& argv0, const std::string& args);

// The kind of work a profiled operation does, for tables by kind: "conv", "conv_t", "norm",
// "branch" (residual-branch kernels and recurrences), "attention", "product", "fft", "copy"
// (data movement and layout) or "eltwise" (element-wise arithmetic and reductions).
const char* operationKind(const std::string& name);
// Every kind, in the order the tables print them.
const std::vector<const char*>& operationKinds();

// Runs fn once under an array-layer profile and prints, per operation, its calls, time, share of
// `wallSeconds` (fn's own time when 0) and, where it reports products, its FLOP rate as a fraction
// of `referenceFlops`. Operations below 0.5 % of the time are summed in one line.
void printProfile(const std::function<void()>& fn, double referenceFlops, const char* indent = "  ");

}  // namespace bench
