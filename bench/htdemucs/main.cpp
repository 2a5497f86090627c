// The hybrid transformer network at its default size with generated weights: one 8-second
// training segment (batch 1) timed as a whole and stage by stage, with the useful FLOP rate
// (multiply-adds of convolutions, linear maps, attention products and FFTs) against a plain
// matrix product measured in the same run; then a 3-minute stereo track through the separation
// engine at the worker's settings, and the peak resident memory of 3- and 10-minute separations
// measured in child processes ("child <minutes>" mode); then the whole worker ("vora-mlx demucs
// DIR" on a full-size generated folder) driven over its pipes with 3- and 10-minute requests,
// each request's time against its network work at the product rate, and the 10-minute peak
// against its memory limit.
//
// Modes: none runs everything; "segment" only the one-segment figures; "worker" the one-segment
// pass (for the network time and work) and the worker runs; "worker2" the 3-minute worker
// request with this program and the worker on CPUs 0 and 1, against the product rate of those
// two CPUs.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/bench_util.h"
#include "demucs/engine/separation_engine.h"
#include "demucs/networks/htdemucs.h"
#include "demucs/networks/htdemucs_spectral.h"
#include "demucs/networks/hybrid_steps.h"
#include "htdemucs/figures.h"
#include "mx/fused.h"
#include "mx/mx.h"
#include "mx/profile.h"
#include "platform/cpu_count.h"
#include "support/child_process.h"
#include "support/demucs_folder.h"
#include "support/float_block.h"
#include "support/temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
using demucs::HTDemucsGraph;
namespace ht = demucs::htdemucs;

constexpr int64_t kRate = 44100;

double secondsOf(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::shared_ptr<HTDemucsGraph> defaultGraph() {
  auto g = std::make_shared<HTDemucsGraph>(demucs::HTDemucsRuntimeConfig{});
  g->update(vora::test::generatedWeights(*g, 1));
  mx::eval(g->parameterArrays());
  return g;
}

std::shared_ptr<demucs::StemSeparationModel> wrap(const std::shared_ptr<HTDemucsGraph>& g) {
  return std::make_shared<demucs::HTDemucsModelWrapper>(
      demucs::DemucsModelDescriptor("htdemucs", g->sources(), g->sampleRate(), g->audioChannels(),
                                    static_cast<double>(g->segment())),
      g);
}

// Channel-major stereo test signal of `seconds`.
std::vector<float> channelMajorSignal(double seconds) {
  const std::vector<float> interleaved = bench::stereoTestSignal(seconds);
  const size_t frames = interleaved.size() / 2;
  std::vector<float> out(interleaved.size());
  for (size_t t = 0; t < frames; ++t) {
    out[t] = interleaved[2 * t];
    out[frames + t] = interleaved[2 * t + 1];
  }
  return out;
}

// Multiply-adds x 2 of every convolution of a hybrid layer: each weight of rank >= 3 costs
// its element count per position (output positions for an encoder, input positions for a
// decoder, where the rewrite, the residual branch and the transposed convolution all run).
double convFlops(const nn::Module& layer, double positions) {
  double perPosition = 0;
  for (const auto& [name, w] : layer.parameters()) {
    if (w.ndim() >= 3) perPosition += static_cast<double>(w.size());
  }
  return 2.0 * perPosition * positions;
}

double positionsOf(const mx::array& a) {  // batch x every axis after the channels
  double p = static_cast<double>(a.shape(0));
  for (int i = 2; i < a.ndim(); ++i) p *= static_cast<double>(a.shape(i));
  return p;
}

// Linear maps and attention products of the cross transformer for L1 spectral and L2 time
// positions.
double transformerFlops(const demucs::CrossTransformerEncoder& t, double d, double L1, double L2) {
  double total = 0;
  for (size_t i = 0; i < t.layers.size(); ++i) {
    const double ff = static_cast<double>(t.layers[i]->linear1->weight.shape(0));
    const bool cross = t.layers[i]->isCross;
    for (const auto& [L, Lo] : {std::pair{L1, L2}, std::pair{L2, L1}}) {
      const double Lkv = cross ? Lo : L;
      total += 2 * (2 * L * d * d + 2 * Lkv * d * d);  // q, out on L; k, v on the keys
      total += 4 * L * Lkv * d;                        // scores and weighted values
      total += 4 * L * d * ff;                         // feed-forward
    }
  }
  return total;
}

double fftFlops(double transforms, double n) { return transforms * 2.5 * n * std::log2(n); }

struct Stage {
  std::string name;
  double seconds = 0;
  double flops = 0;
  std::vector<mx::profile::Entry> operations;
};

// Runs body as one profiled stage.
void runStage(std::vector<Stage>& stages, std::string name, double flops, const std::function<void()>& body) {
  Stage s{std::move(name), 0, flops, {}};
  mx::profile::start();
  s.seconds = secondsOf(body);
  s.operations = mx::profile::stop();
  stages.push_back(std::move(s));
}

// The forward pass's sequence, stage by stage and level by level, each stage under the operation
// profile (the array layer computes eagerly, so each stage's time is its own). Same steps as
// HTDemucsGraph::forward without monitor and padding. Each level stage holds the spectral and
// the time branch's layer of that level.
std::vector<Stage> stagedPass(HTDemucsGraph& g, const mx::array& mix) {
  std::vector<Stage> stages;
  const int64_t B = mix.shape(0), L = mix.shape(2), S = static_cast<int64_t>(g.sources().size());
  const double nFFT = static_cast<double>(g.config.nFFT);
  demucs::DemucsComplexSpectrogram z{mx::array(0.0f), mx::array(0.0f)};
  mx::array x(0.0f), xt(0.0f), mean(0.0f), sd(0.0f), meanT(0.0f), sdT(0.0f);
  std::vector<int64_t> lengths, lengthsT;
  std::vector<mx::array> saved, savedT;
  runStage(stages, "STFT", 0, [&] {
    z = ht::spec(g.spectral, mix);
    demucs::Standardised f = demucs::standardise(ht::magnitude(z), {1, 2, 3});
    demucs::Standardised t = demucs::standardise(mix, {1, 2});
    x = std::move(f.x);
    mean = std::move(f.mean);
    sd = std::move(f.sd);
    xt = std::move(t.x);
    meanT = std::move(t.mean);
    sdT = std::move(t.sd);
    mx::eval({x, xt});
  });
  stages.back().flops = fftFlops(static_cast<double>(B * mix.shape(1) * (z.real.shape(3) + 4)), nFFT);
  const int depth = static_cast<int>(g.encoder.size());
  for (int i = 0; i < depth; ++i) {
    runStage(stages, "encoder " + std::to_string(i + 1), 0, [&] {
      lengths.push_back(x.shape(-1));
      lengthsT.push_back(xt.shape(-1));
      xt = (*g.tencoder[static_cast<size_t>(i)])(xt);
      savedT.push_back(xt);
      x = (*g.encoder[static_cast<size_t>(i)])(x);
      if (i == 0) {
        const int64_t F = x.shape(-2);
        const mx::array emb = (*g.freqEmb)(mx::arange(F, mx::int32));
        x = mx::fast::multiply_add(mx::reshape(mx::transpose(emb), {1, emb.shape(1), F, 1}), mx::array(g.freqEmbScale), x);
      }
      saved.push_back(x);
      mx::eval({x, xt});
    });
    stages.back().flops = convFlops(*g.encoder[static_cast<size_t>(i)], positionsOf(x)) +
                          convFlops(*g.tencoder[static_cast<size_t>(i)], positionsOf(xt));
  }
  const double d = static_cast<double>(x.shape(1));
  const double tFlops = transformerFlops(*g.crosstransformer, d, static_cast<double>(x.shape(2) * x.shape(3)),
                                         static_cast<double>(xt.shape(2))) * static_cast<double>(B);
  runStage(stages, "transformer", tFlops, [&] {
    auto [a, b] = g.crosstransformer->forward(x, xt, std::nullopt);
    x = a;
    xt = b;
    mx::eval({x, xt});
  });
  for (int j = 0; j < depth; ++j) {
    const double flops = convFlops(*g.decoder[static_cast<size_t>(j)], positionsOf(x)) +
                         convFlops(*g.tdecoder[static_cast<size_t>(j)], positionsOf(xt));
    runStage(stages, "decoder " + std::to_string(j + 1), flops, [&] {
      x = (*g.decoder[static_cast<size_t>(j)])(x, saved.back(), lengths.back()).first;
      xt = (*g.tdecoder[static_cast<size_t>(j)])(xt, savedT.back(), lengthsT.back()).first;
      saved.pop_back();
      savedT.pop_back();
      lengths.pop_back();
      lengthsT.pop_back();
      mx::eval({x, xt});
    });
  }
  mx::array out(0.0f);
  runStage(stages, "ISTFT", fftFlops(static_cast<double>(B * S * mix.shape(1) * (z.real.shape(3) + 4)), nFFT), [&] {
    x = mx::reshape(x, {B, S, -1, x.shape(-2), x.shape(-1)});
    x = mx::fast::multiply_add(x, mx::expand_dims(sd, 1), mx::expand_dims(mean, 1));
    x = ht::ispec(g.spectral, ht::mask(x), L);
    xt = mx::reshape(xt, {B, S, -1, xt.shape(-1)});
    xt = mx::fast::multiply_add(xt, mx::expand_dims(sdT, 1), mx::expand_dims(meanT, 1));
    out = mx::add(xt, x);
    mx::eval(out);
  });
  return stages;
}

// One line per stage: time, useful work and its rate, then the stage's time by operation kind.
void printStages(const std::vector<Stage>& stages, double reference) {
  double total = 0;
  for (const Stage& s : stages) total += s.seconds;
  std::printf("by stage (staged copy of the pass, %.3f s in all; ms by operation kind after the bar):\n", total);
  std::printf("  %-12s %8s %6s %7s %7s |", "stage", "ms", "share", "GFLOP", "of prod");
  for (const char* kind : bench::operationKinds()) std::printf(" %9s", kind);
  std::printf(" %9s\n", "outside");
  for (const Stage& s : stages) {
    std::map<std::string, double> byKind;
    double timed = 0;
    for (const auto& e : s.operations) {
      byKind[bench::operationKind(e.name)] += e.seconds;
      timed += e.seconds;
    }
    std::printf("  %-12s %8.2f %5.1f%% %7.2f %7.3f |", s.name.c_str(), s.seconds * 1e3, 100.0 * s.seconds / total,
                s.flops / 1e9, s.flops / s.seconds / reference);
    for (const char* kind : bench::operationKinds()) std::printf(" %9.2f", byKind[kind] * 1e3);
    std::printf(" %9.2f\n", (s.seconds - timed) * 1e3);
  }
}

int childMode(int minutes) {
  auto g = defaultGraph();
  const std::vector<float> mix = channelMajorSignal(60.0 * minutes);
  const int64_t frames = static_cast<int64_t>(mix.size() / 2);
  const auto out = demucs::SeparationEngine(wrap(g), {.shifts = 0, .overlap = 0.25f, .split = true, .batchSize = 1},
                                            std::nullopt)
                       .separate(mix, 2, frames, kRate);
  if (out.size() != mix.size() * 4) return 1;
  std::printf("peak %lld\n", static_cast<long long>(bench::peakResidentBytes()));
  return 0;
}

double loadAverage() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

struct WorkerRun {
  double startSeconds = 0;  // process start to its readiness line: the model's load and preparation
  double seconds = 0;     // first request byte written to last reply byte read
  long peakKiB = -1;      // the worker's VmHWM with the reply read, before its stdin closes
  std::string cpus;       // the worker's Cpus_allowed_list then
  bool ok = false;
};

// One interleaved stereo request through a fresh "vora-mlx demucs dir".
WorkerRun runWorker(const std::filesystem::path& dir, const std::vector<float>& interleaved) {
  WorkerRun r;
  const auto started = Clock::now();
  auto child = vora::test::ChildProcess::start(VORA_MLX_PATH, {"demucs", dir.string()});
  const std::string ready = "READY\n";
  if (!child.waitForStdout(ready.size(), std::chrono::minutes(5)) || child.stdoutSoFar() != ready) {
    std::fprintf(stderr, "worker not ready: %s\n", child.stderrSoFar().c_str());
    return r;
  }
  r.startSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  const std::string request = vora::test::floatBlock(interleaved);
  const size_t want = ready.size() + 4 + interleaved.size() / 2 * 4;  // one mono value per frame
  const auto t0 = Clock::now();
  const bool written = child.write(request);
  const bool done = written && child.waitForStdout(want, std::chrono::hours(2));
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::string hwm = bench::processStatusField(child.pid(), "VmHWM");
  r.peakKiB = hwm.empty() ? -1 : std::stol(hwm);
  r.cpus = bench::processStatusField(child.pid(), "Cpus_allowed_list");
  const vora::test::ChildResult end = child.wait(std::chrono::minutes(1));
  r.ok = done && end.status == 0 && end.out.size() == want;
  if (!r.ok) std::fprintf(stderr, "worker failed (status %d): %s\n", end.status, end.err.c_str());
  return r;
}

// Segments the engine cuts a track of `frames` into at overlap 0.25 with the model's segment
// (the same arithmetic as SeparationEngine::separateNoShift).
int64_t engineSegmentCount(const HTDemucsGraph& g, int64_t frames) {
  const auto L = static_cast<int64_t>(static_cast<double>(g.segment()) * static_cast<double>(kRate));
  const auto H = static_cast<int64_t>((1.0f - 0.25f) * static_cast<float>(L));
  return L + H >= frames ? 1 : (frames - 1) / H + 1;
}

// Bytes of the graph's parameters, as the worker holds them.
double modelBytes(const HTDemucsGraph& g) {
  double bytes = 0;
  for (const mx::array& p : g.parameterArrays()) bytes += static_cast<double>(p.nbytes());
  return bytes;
}

// Whole-request time against the time the network's useful work of all its segments would take
// at the product rate, and the same as a rate: the request's useful FLOP rate over the product's.
void printRequestAgainstProduct(double requestSeconds, int64_t segments, double segmentFlops, double reference) {
  const double work = static_cast<double>(segments) * segmentFlops;
  const double atProductRate = work / reference;
  std::printf("  whole-request time / (network FLOPs of its %lld segments / product rate) = %.1f s / "
              "(%.1f GFLOP / %.1f GFLOP/s = %.1f s) = %.3f (target <= 1.7); as a rate, %.3f of the product\n",
              static_cast<long long>(segments), requestSeconds, work / 1e9, reference / 1e9, atProductRate,
              requestSeconds / atProductRate, atProductRate / requestSeconds);
}

int workerPart(const HTDemucsGraph& g, double passSeconds, double segmentFlops, double reference) {
  std::printf("worker: vora-mlx demucs on a full-size generated htdemucs folder, load average %.2f\n",
              loadAverage());
  vora::test::TempFolder dir;
  vora::test::writeDemucsFolder(dir.path(), "htdemucs", vora::test::DemucsShape::full, 1);
  for (int minutes : {3, 10}) {
    const double audioSeconds = 60.0 * minutes;
    const WorkerRun r = runWorker(dir.path(), bench::stereoTestSignal(audioSeconds));
    if (!r.ok) return 1;
    const auto frames = static_cast<int64_t>(audioSeconds * kRate);
    const int64_t N = engineSegmentCount(g, frames);
    const double network = static_cast<double>(N) * passSeconds;
    const double outside = r.seconds - network;
    const double peakBytes = static_cast<double>(r.peakKiB) * 1024.0;
    std::printf("%2d-minute stereo request over the pipes: %.1f s, real-time factor %.4f, load average %.2f "
                "(worker start to READY before it: %.2f s)\n",
                minutes, r.seconds, r.seconds / audioSeconds, loadAverage(), r.startSeconds);
    std::printf("  network time estimated as %lld segments (overlap 0.25, %.1f s segment, batch 1) x the "
                "one-segment pass measured above (%.3f s) = %.1f s\n",
                static_cast<long long>(N), static_cast<double>(g.segment()), passSeconds, network);
    std::printf("  time outside the network: %.1f s = %.3f of the request (target <= 0.05)\n", outside,
                outside / r.seconds);
    // The limit: the higher of the product rates measured before and right after the request.
    printRequestAgainstProduct(r.seconds, N, segmentFlops, std::max(reference, bench::referenceMatmulFlops()));
    std::printf("  worker peak resident memory (VmHWM before its stdin closes): %.1f MB, %.1f bytes per frame\n",
                peakBytes / 1e6, peakBytes / static_cast<double>(frames));
    if (minutes == 10) {
      const double model = modelBytes(g);
      const double limit = model + 80.0 * static_cast<double>(frames) + 1024.0 * 1024.0 * 1024.0;
      std::printf("  memory limit model bytes + 80 bytes per frame + 1 GiB = %.1f MB + 80 x %lld + 1 GiB = %.1f MB; "
                  "peak %.1f MB = %.3f of it: %s\n",
                  model / 1e6, static_cast<long long>(frames), limit / 1e6, peakBytes / 1e6, peakBytes / limit,
                  peakBytes <= limit ? "within" : "OVER");
    }
  }
  std::printf("load average after the worker runs: %.2f\n", loadAverage());
  return 0;
}

// The 3-minute worker request on two CPUs. The whole program runs on CPUs 0 and 1 (main restarts
// it under that mask), so the reference product passed in was measured on the same two CPUs the
// worker, which inherits the mask, runs on.
int twoCpuWorkerPart(const HTDemucsGraph& g, double segmentFlops, double reference) {
  std::printf("worker on 2 CPUs: vora-mlx demucs on a full-size generated htdemucs folder, load average %.2f\n",
              loadAverage());
  vora::test::TempFolder dir;
  vora::test::writeDemucsFolder(dir.path(), "htdemucs", vora::test::DemucsShape::full, 1);
  const double audioSeconds = 180.0;
  const WorkerRun r = runWorker(dir.path(), bench::stereoTestSignal(audioSeconds));
  if (!r.ok) return 1;
  const int64_t N = engineSegmentCount(g, static_cast<int64_t>(audioSeconds * kRate));
  const double work = static_cast<double>(N) * segmentFlops;
  reference = std::max(reference, bench::referenceMatmulFlops());  // and measured again after it
  std::printf(" 3-minute stereo request over the pipes, worker's Cpus_allowed_list %s: %.1f s, real-time factor "
              "%.4f, load average %.2f\n",
              r.cpus.c_str(), r.seconds, r.seconds / audioSeconds, loadAverage());
  std::printf("  rate ratio against the 2-core product rate: (%lld segments x %.1f GFLOP / %.1f s) / %.1f GFLOP/s "
              "= %.3f (target >= 0.55)\n",
              static_cast<long long>(N), segmentFlops / 1e9, r.seconds, reference / 1e9,
              work / r.seconds / reference);
  return 0;
}

// True when this process may run on CPUs 0 and 1 and no others.
bool onCpus01() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 2 && CPU_ISSET(0, &set) &&
         CPU_ISSET(1, &set);
}

// Restarts this program on CPUs 0 and 1 only. The restart, rather than a mask set here, makes
// everything sized as the libraries load (the backend's and the BLAS library's threads) see the
// two CPUs, as the worker started under the mask does. Returns only on failure.
int restartOnCpus01(char** argv) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  CPU_SET(1, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    std::perror("sched_setaffinity to CPUs 0 and 1");
    return 1;
  }
  ::execv("/proc/self/exe", argv);
  std::perror("restart on CPUs 0 and 1");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "child") return childMode(std::atoi(argv[2]));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the track runs take minutes: show figures as they come
  const std::string mode = argc == 2 ? argv[1] : "";
  const bool quick = mode == "segment";             // skip the track and worker runs
  const bool workerOnly = mode == "worker";         // the segment pass, then the worker runs
  const bool twoCpus = mode == "worker2";           // the 3-minute worker request on CPUs 0 and 1
  if (argc > 2 || (!mode.empty() && !quick && !workerOnly && !twoCpus)) {
    std::fprintf(stderr, "usage: %s [segment | worker | worker2 | child <minutes>]\n", argv[0]);
    return 2;
  }
  if (twoCpus && !onCpus01()) return restartOnCpus01(argv);

  std::printf("bench %s: default HTDemucs (generated weights), load average %.2f\n", VORA_BENCH_NAME, loadAverage());
  auto g = defaultGraph();
  const double referenceBefore = bench::referenceMatmulFlops();
  std::printf("reference 2048x2048 float32 matrix product: %.1f GFLOP/s%s\n", referenceBefore / 1e9,
              twoCpus ? " on CPUs 0 and 1" : "");

  const int64_t L = g->config.trainLength();
  std::vector<float> segment = channelMajorSignal(static_cast<double>(L) / kRate);
  const mx::array mix(segment, {1, 2, L});
  g->forward(mix, std::nullopt);  // warm-up: embedding cache, allocator
  // The useful work of one segment, counted by the staged copy of the pass.
  std::vector<Stage> stages = stagedPass(*g, mix);
  double flops = 0;
  for (const Stage& s : stages) flops += s.flops;
  if (twoCpus) {
    std::printf("useful work of one %.0f-second segment: %.1f GFLOP; this program's usable CPUs: %d\n",
                static_cast<double>(L) / kRate, flops / 1e9, vora::usableCpuCount());
    return twoCpuWorkerPart(*g, flops, referenceBefore);
  }
  const double passSeconds = bench::bestSeconds([&] { mx::eval(g->forward(mix, std::nullopt)); }, 2);
  // This machine's product rate moves between runs: the limit is the higher of the rates measured
  // before and right after the pass.
  const double reference = std::max(referenceBefore, bench::referenceMatmulFlops());
  std::printf("reference product measured again after the pass: limit %.1f GFLOP/s\n", reference / 1e9);
  if (workerOnly) {
    std::printf("one %.0f-second segment, batch 1: %.3f s (best of 2), useful work %.1f GFLOP\n",
                static_cast<double>(L) / kRate, passSeconds, flops / 1e9);
    return workerPart(*g, passSeconds, flops, reference);
  }
  const double seconds = static_cast<double>(L) / kRate;
  std::printf("one %.0f-second segment, batch 1: %.3f s, real-time factor %.4f\n", seconds, passSeconds,
              passSeconds / seconds);
  std::printf("useful work %.1f GFLOP: %.1f GFLOP/s, %.3f of the matrix product (target >= 0.65)\n", flops / 1e9,
              flops / passSeconds / 1e9, flops / passSeconds / reference);
  printStages(stages, reference);
  std::printf("by operation (one pass, profiled):\n");
  bench::printProfile([&] { mx::eval(g->forward(mix, std::nullopt)); }, reference);
  quantizedFigure(mix, [&] { return bench::bestSeconds([&] { mx::eval(g->forward(mix, std::nullopt)); }, 1); });
  std::printf("load average after the segment runs: %.2f\n", loadAverage());
  if (quick) return 0;

  const std::vector<float> track = channelMajorSignal(180.0);
  const int64_t frames = static_cast<int64_t>(track.size() / 2);
  const double trackSeconds = secondsOf([&] {
    const auto out =
        demucs::SeparationEngine(wrap(g), {.shifts = 0, .overlap = 0.25f, .split = true, .batchSize = 1}, std::nullopt)
            .separate(track, 2, frames, kRate);
    if (out.size() != track.size() * 4) std::abort();
  });
  std::printf("3-minute stereo track through the engine (overlap 0.25, no shifts, split, batch 1): %.1f s, "
              "real-time factor %.4f\n",
              trackSeconds, trackSeconds / 180.0);
  std::printf("load average after the track: %.2f\n", loadAverage());

  for (int minutes : {3, 10}) {
    const int64_t peak = bench::peakOfChild(argv[0], "child " + std::to_string(minutes));
    const double n = static_cast<double>(kRate) * 60.0 * minutes;
    std::printf("peak resident memory, %2d-minute separation: %.1f MB, %.1f bytes per frame\n", minutes, peak / 1e6,
                static_cast<double>(peak) / n);
  }
  if (workerPart(*g, passSeconds, flops, reference) != 0) return 1;
  std::printf("load average at the end: %.2f\n", loadAverage());
  return 0;
}
