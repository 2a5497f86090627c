/*
 * Timing and memory helpers that give benchmark figures a yardstick from the same machine. Times
 * are taken on the steady clock, and the rate returned by referenceMatmulFlops is meant to be
 * passed to printProfile, which prints operation rates as fractions of it. printProfile runs the
 * work between the profiler's start and stop, then groups the entries through operationKind in the
 * order set by operationKinds. The memory helpers read this process's own peak, a field of another
 * process's status, or a figure that a child program prints on its output.
 */
#include "common/bench_util.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <memory>

#include "mx/mx.h"
#include "mx/profile.h"

namespace bench {

// Keeps the minimum, since outside load can only lengthen a run. With repeats of zero or less fn
// never runs and the result is infinity.
double bestSeconds(const std::function<void()>& fn, int repeats) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

double referenceMatmulFlops() {
  mx::random::seed(1);
  const mx::array a = mx::random::normal({2048, 2048});
  const mx::array b = mx::random::normal({2048, 2048});
  // Warm-up of half a second: the first products after an idle spell run well below the rate
  // the processors keep up once busy (clock ramp, the hypervisor's scheduling).
  const auto warm = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - warm < std::chrono::milliseconds(500)) mx::eval(mx::matmul(a, b));
  const double s = bestSeconds([&] { mx::eval(mx::matmul(a, b)); }, 20);
  // An n x n product takes about 2n³ operations, a multiplication and an addition per term:
  // 1.72e10 for n = 2048, so a best time of 0.1 s gives about 172 GFLOP/s.
  return 2.0 * 2048.0 * 2048.0 * 2048.0 / s;
}

std::vector<float> stereoTestSignal(double duration) {
  constexpr double kRate = 44100.0;
  // The frame count is truncated, and the vector holds two floats per frame: 1.5 s gives 66150
  // frames and 132300 floats.
  const auto frames = static_cast<int64_t>(duration * kRate);
  std::vector<float> x(static_cast<size_t>(2 * frames));
  for (int64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    // The amplitudes sum to 0.6 on the left and 0.5 on the right, so samples stay within ±1.
    x[2 * i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 3100 * t));
    x[2 * i + 1] = static_cast<float>(0.4 * std::sin(2 * M_PI * 330 * t) + 0.1 * std::sin(2 * M_PI * 45 * t));
  }
  return x;
}

// The table is built once, on the first call. A name absent from it counts as "eltwise", so a new
// operation of another kind must be added here or its time lands in the wrong group. The returned
// pointers are string literals and need no freeing.
const char* operationKind(const std::string& name) {
  static const std::map<std::string, const char*> kinds = [] {
    std::map<std::string, const char*> k;
    for (const char* n : {"conv1d", "conv2d"}) k[n] = "conv";
    for (const char* n : {"conv_transpose1d", "conv_transpose2d"}) k[n] = "conv_t";
    for (const char* n : {"group_norm", "group_norm+gelu", "group_norm+glu", "layer_norm", "rms_norm"}) k[n] = "norm";
    for (const char* n : {"dconv_block", "lstm"}) k[n] = "branch";
    k["scaled_dot_product_attention"] = "attention";
    for (const char* n : {"matmul", "einsum", "outer", "linear"}) k[n] = "product";
    for (const char* n : {"rfft", "irfft"}) k[n] = "fft";
    for (const char* n : {"contiguous", "pad", "concatenate", "stack", "split", "take", "take_along_axis", "slice",
                          "slice_update", "as_strided", "astype", "repeat", "tile", "full", "zeros", "ones",
                          "make_array", "make_complex", "real", "imag", "copy_to", "array", "to_float_vector",
                          "broadcast_to", "view", "reshape", "flatten", "squeeze", "expand_dims", "transpose", "swapaxes", "moveaxis"})
      k[n] = "copy";
    return k;
  }();
  const auto it = kinds.find(name);
  return it == kinds.end() ? "eltwise" : it->second;
}

// Must list every string operationKind can return: printProfile walks this list, and a kind left
// out would vanish from its last line.
const std::vector<const char*>& operationKinds() {
  static const std::vector<const char*> all = {"conv",    "conv_t", "norm", "branch", "attention",
                                               "product", "fft",    "copy", "eltwise"};
  return all;
}

void printProfile(const std::function<void()>& fn, double referenceFlops, const char* indent) {
  mx::profile::start();
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::vector<mx::profile::Entry> entries = mx::profile::stop();
  double timed = 0, restSeconds = 0;
  int64_t restCalls = 0;
  // Sums all entries, small ones included, so that wall minus timed is the time spent between
  // array operations.
  for (const auto& e : entries) timed += e.seconds;
  std::printf("%s%-30s %7s %9s %6s %9s %s\n", indent, "operation", "calls", "ms", "share", "GFLOP", "of product");
  for (const auto& e : entries) {
    // For a 2 s run, entries under 10 ms are folded into the rest. This also keeps entries of zero
    // time away from the rate division below.
    if (e.seconds < 0.005 * wall) {
      restSeconds += e.seconds;
      restCalls += e.calls;
      continue;
    }
    std::printf("%s%-30s %7lld %9.2f %5.1f%%", indent, e.name.c_str(), static_cast<long long>(e.calls),
                e.seconds * 1e3, 100.0 * e.seconds / wall);
    // 50 GFLOP done in 1 s against a reference of 200 GFLOP/s prints 0.250.
    if (e.flops > 0) std::printf(" %9.2f %.3f", e.flops / 1e9, e.flops / e.seconds / referenceFlops);
    std::printf("\n");
  }
  std::printf("%s%-30s %7lld %9.2f %5.1f%%\n", indent, "(the rest)", static_cast<long long>(restCalls),
              restSeconds * 1e3, 100.0 * restSeconds / wall);
  std::printf("%s%-30s %7s %9.2f %5.1f%%\n", indent, "(outside array operations)", "",
              (wall - timed) * 1e3, 100.0 * (wall - timed) / wall);
  std::map<std::string, std::pair<double, double>> byKind;  // seconds, flops
  // Goes over the full list again, so the kinds also include the operations folded into the rest
  // above.
  for (const auto& e : entries) {
    auto& k = byKind[operationKind(e.name)];
    k.first += e.seconds;
    k.second += e.flops;
  }
  std::printf("%sby kind:", indent);
  for (const char* kind : operationKinds()) {
    const auto it = byKind.find(kind);
    if (it == byKind.end()) continue;
    std::printf(" %s %.1f ms (%.1f%%", kind, it->second.first * 1e3, 100.0 * it->second.first / wall);
    // The divisor is the whole time of the kind, including operations that reported no FLOPs, so
    // these pull the fraction down.
    if (it->second.second > 0) std::printf(", %.3f of product", it->second.second / it->second.first / referenceFlops);
    std::printf(")");
  }
  std::printf("\n");
}

int64_t peakResidentBytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux gives ru_maxrss in KiB, hence the factor.
  return static_cast<int64_t>(u.ru_maxrss) * 1024;
}

std::string processStatusField(int pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Searching backwards from position 0 tests only the start of the line, and the colon stops a
    // key from matching a longer field name.
    if (line.rfind(key + ":", 0) == 0) {
      const auto first = line.find_first_not_of(" \t", key.size() + 1);
      return first == std::string::npos ? "" : line.substr(first);
    }
  }
  return "";
}

int64_t peakOfChild(const std::string& argv0, const std::string& args) {
  // The quotes keep a program path with spaces in one piece, while args is left for the shell to
  // split into words.
  const std::string cmd = "'" + argv0 + "' " + args;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return -1;
  char line[256];
  long long peak = -1;
  while (fgets(line, sizeof line, p.get()) != nullptr) {
    long long v = 0;
    // A later match replaces an earlier one, and other output is ignored. The -1 stays if no line
    // matches.
    if (std::sscanf(line, "peak %lld", &v) == 1) peak = v;
  }
  return peak;
}

}  // namespace bench
