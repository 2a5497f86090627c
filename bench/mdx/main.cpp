// The mdx mode on long stereo requests, through the worker over pipes as the parent drives it.
//
// Figures, each with the limit it is compared to, both measured in this run:
//  - real-time factor of a 60 s request with the full-size configuration (processing time
//    over audio time), and the network's useful FLOP rate as a fraction of a plain
//    2048 × 2048 matrix product's rate;
//  - peak resident memory of the worker for 60 s and 600 s requests (a thin network over the
//    same chunk geometry, so that the long request stays quick): growth must be at most
//    linear in the request length;
//  - cores kept busy by the full-size 60 s request (the worker's CPU time during the request
//    over its wall time), with the worker on CPUs 2-7 and, for comparison, on every CPU.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/bench_util.h"
#include "mx/mx.h"
#include "support/child_process.h"
#include "support/float_block.h"
#include "support/mdx_folder.h"
#include "support/temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kRate = 44100.0;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User plus system CPU seconds of a process so far (fields 14 and 15 of /proc/PID/stat); -1
// when unreadable.
double cpuSeconds(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');  // the command name may hold blanks and parentheses
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Run {
  double work = 0;  // request sent to reply read
  double cpu = 0;   // the worker's CPU seconds over the same span (-1: unreadable)
  long peakKiB = 0;
  std::string cpus;  // the worker's Cpus_allowed_list
  bool ok = false;
};

// One request through a fresh worker (on `cpus` when given); peak memory and CPU time are read
// while the worker waits for the next, the CPU time of its start-up taken off.
Run runWorker(const std::filesystem::path& dir, const std::vector<float>& x, const std::vector<int>& cpus = {}) {
  Run r;
  auto child = vora::test::ChildProcess::start(vora::test::workerProgram(), {"mdx", dir.string()}, {}, cpus);
  if (!child.waitForStdout(6, std::chrono::minutes(5))) return r;
  const std::string request = vora::test::floatBlock(x);
  const double cpuAtReady = cpuSeconds(child.pid());
  auto t0 = Clock::now();
  child.write(request);
  const size_t want = 6 + 4 + x.size() * 4;
  bool done = child.waitForStdout(want, std::chrono::hours(1));
  r.work = seconds(Clock::now() - t0);
  const double cpuAtReply = cpuSeconds(child.pid());
  r.cpu = cpuAtReady < 0 || cpuAtReply < 0 ? -1 : cpuAtReply - cpuAtReady;
  const std::string hwm = bench::processStatusField(child.pid(), "VmHWM");
  r.peakKiB = hwm.empty() ? -1 : std::stol(hwm);
  r.cpus = bench::processStatusField(child.pid(), "Cpus_allowed_list");
  vora::test::ChildResult end = child.wait(std::chrono::minutes(1));
  r.ok = done && end.status == 0 && end.out.size() == want;
  if (!r.ok) std::fprintf(stderr, "worker failed: %s\n", end.err.c_str());
  return r;
}

}  // namespace

int main() {
  mx::init();
  std::printf("bench mdx (%s)\n", VORA_BENCH_NAME);
  const double limitRate = bench::referenceMatmulFlops();
  std::printf("limit: plain 2048x2048 matrix product %.1f GFLOP/s\n", limitRate / 1e9);

  const vora::test::MdxShape full = vora::test::fullMdxShape();
  vora::test::TempFolder fullDir;
  vora::test::writeMdxFolder(fullDir.path(), full, 1);
  const double duration = 60.0;
  Run r = runWorker(fullDir.path(), bench::stereoTestSignal(duration));
  if (!r.ok) return 1;
  // Chunk count of the request, as the separation cuts it.
  const int64_t chunk = full.hop * (full.dim_t - 1), e = full.n_fft / 2, g = chunk - 2 * e;
  const int64_t N = static_cast<int64_t>(duration * kRate);
  const int64_t G = e + N + (g - N % g) + e;
  const int64_t s = static_cast<int64_t>((1.0f - static_cast<float>(full.overlap)) * static_cast<float>(chunk));
  const int64_t K = (G + s - 1) / s;
  const double flops = vora::test::mdxNetworkFlops(full) * static_cast<double>(K);
  const double rate = flops / r.work;
  std::printf("full-size 60 s stereo: %.2f s, real-time factor %.3f (%.2fx real time), %lld chunks\n",
              r.work, r.work / duration, duration / r.work, static_cast<long long>(K));
  std::printf("network useful rate %.1f GFLOP/s = %.3f of the matrix product (target 0.35); "
              "%.1f GFLOP per chunk, time includes transforms and bookkeeping\n",
              rate / 1e9, rate / limitRate, vora::test::mdxNetworkFlops(full) / 1e9);
  std::printf("peak resident memory, full size, 60 s: %.1f MiB\n", static_cast<double>(r.peakKiB) / 1024.0);
  std::printf("cores kept busy, worker on CPUs %s: %.2f (%.1f CPU s over %.2f s)\n", r.cpus.c_str(),
              r.cpu / r.work, r.cpu, r.work);
  const std::vector<int> sixCpus = {2, 3, 4, 5, 6, 7};
  Run six = runWorker(fullDir.path(), bench::stereoTestSignal(duration), sixCpus);
  if (!six.ok) return 1;
  std::printf("cores kept busy, worker on CPUs %s (6 cores): %.2f (%.1f CPU s over %.2f s) (target >= 5); "
              "real-time factor %.3f\n",
              six.cpus.c_str(), six.cpu / six.work, six.cpu, six.work, six.work / duration);

  vora::test::MdxShape thin = full;
  thin.n = 1;
  thin.l = 0;
  thin.channels = 4;
  thin.growth = 4;
  vora::test::TempFolder thinDir;
  vora::test::writeMdxFolder(thinDir.path(), thin, 1);
  Run shortRun = runWorker(thinDir.path(), bench::stereoTestSignal(60.0));
  Run longRun = runWorker(thinDir.path(), bench::stereoTestSignal(600.0));
  if (!shortRun.ok || !longRun.ok) return 1;
  const double perSecond = static_cast<double>(longRun.peakKiB - shortRun.peakKiB) / 540.0 / 1024.0;
  std::printf("peak resident memory, thin network: 60 s %.1f MiB, 600 s %.1f MiB (ratio %.2f for 10x the audio; "
              "%.3f MiB per extra audio second, the request's own buffers are %.3f MiB per second)\n",
              static_cast<double>(shortRun.peakKiB) / 1024.0, static_cast<double>(longRun.peakKiB) / 1024.0,
              static_cast<double>(longRun.peakKiB) / static_cast<double>(shortRun.peakKiB), perSecond,
              kRate * 2 * 4 / (1024.0 * 1024.0));
  return 0;
}
