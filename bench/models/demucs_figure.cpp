// The time-domain Demucs at its default configuration (64 channels doubling over 6 layers,
// DConv with BLSTM and local attention in the two deepest encoder layers) with generated weights,
// on one stereo segment of its default length (40 s at 44.1 kHz). Prints the real-time factor,
// the useful FLOP rate against the plain product and the process's peak memory.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "common/bench_util.h"
#include "demucs/networks/demucs_time.h"
#include "models/figures.h"
#include "mx/mx.h"

namespace {

// Weights of unit-variance gain (uniform, scaled by the fan-in), norms at one, biases at zero and
// layer scales at the configured initial value, so that activations keep their size through the
// network (no overflow, no subnormal slowdown).
void generateWeights(demucs::DemucsGraph& graph) {
  mx::random::seed(7);
  mx::ArrayMap table;
  for (const auto& [name, value] : graph.parameters()) {
    const auto ends = [&](const std::string& tail) {
      return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    mx::array w = mx::zeros(value.shape());
    if (ends("scale")) {
      w = mx::full(value.shape(), graph.config.dconvInit);
    } else if (value.ndim() == 1 && !ends("bias")) {
      w = mx::ones(value.shape());
    } else if (value.ndim() >= 2) {
      const double fanIn = static_cast<double>(value.size() / value.shape(0));
      const auto a = static_cast<float>(std::sqrt(3.0 / fanIn));
      w = mx::random::uniform(-a, a, value.shape());
    }
    table.insert_or_assign(name, w);
  }
  graph.update(table);
  mx::eval(graph.parameterArrays());
}

// Multiply-adds of the convolutions, recurrences and attention products of one pass over a
// padded input of `length` frames, times two.
double usefulFlops(const demucs::DemucsGraph& graph, int64_t length) {
  const demucs::DemucsRuntimeConfig& c = graph.config;
  const auto widths = c.layerWidths();
  const double k = static_cast<double>(c.kernelSize), S = static_cast<double>(c.sources.size());
  double L = static_cast<double>(c.resample ? 2 * length : length);
  double chin = static_cast<double>(c.audioChannels), f = 0;
  auto lstm = [](double D, double layers, double steps) {
    double g = 0;
    for (int l = 0; l < layers; ++l) g += 2 * 2 * steps * 4 * D * ((l == 0 ? D : 2 * D) + D);
    return g + 2 * steps * 2 * D * D;
  };
  auto dconv = [&](double ch, double T, int64_t i) {
    const double h = std::max(std::trunc(static_cast<float>(ch) / c.dconvComp), 1.0f);
    double g = 0;
    for (int64_t d = 0; d < std::abs(c.dconvDepth); ++d) {
      g += 2 * T * (h * ch * 3 + 2 * ch * h);
      if (i >= c.dconvLstm) g += lstm(h, 2, T > 200 ? std::ceil(T / 100) * 200 : T);
      if (i >= c.dconvAttn) g += 2 * T * (4 * h * h + 16 * h) + 2 * 2 * T * T * h;
    }
    return g;
  };
  for (int64_t i = 0; i < c.depth; ++i) {
    const double ch = static_cast<double>(widths[static_cast<size_t>(i)]);
    const double out = i == 0 ? chin * S : chin;
    L = std::floor((L - k) / static_cast<double>(c.stride)) + 1;
    f += 2 * L * ch * chin * k;                                                // encoder convolution
    f += 2 * L * out * ch * k;                                                 // decoder transposed one
    if (c.rewrite) f += 2 * L * 2 * ch * ch * (1 + 2 * static_cast<double>(c.context) + 1);  // rewrites
    if (c.dconvMode & 1) f += dconv(ch, L, i);
    if (c.dconvMode & 2) f += dconv(ch, L, i);
    chin = ch;
  }
  if (c.lstmLayers >= 1) f += lstm(chin, static_cast<double>(c.lstmLayers), L);
  return f;
}

}  // namespace

double demucsFigure(double productFlops) {
  const demucs::DemucsRuntimeConfig config;
  demucs::DemucsGraph graph(config);
  generateWeights(graph);
  const auto frames = static_cast<int64_t>(static_cast<double>(config.segment) * static_cast<double>(config.samplerate));
  const double seconds = static_cast<double>(frames) / static_cast<double>(config.samplerate);
  const std::vector<float> interleaved = bench::stereoTestSignal(seconds);
  std::vector<float> planar(interleaved.size());
  for (int64_t t = 0; t < frames; ++t) {
    planar[static_cast<size_t>(t)] = interleaved[static_cast<size_t>(2 * t)];
    planar[static_cast<size_t>(frames + t)] = interleaved[static_cast<size_t>(2 * t + 1)];
  }
  const mx::array mix(planar, {1, 2, frames});
  const double s = bench::bestSeconds([&] { mx::eval(graph.forward(mix, std::nullopt)); }, 2);
  const double flops = usefulFlops(graph, graph.validLength(frames));
  // This machine's product rate moves between runs; the limit is the higher of the rates measured
  // just before and just after the pass.
  const double limit = std::max(productFlops, bench::referenceMatmulFlops());
  const double rate = flops / s, ratio = rate / limit;
  std::printf("demucs default, one %.0f s stereo segment: %.2f s, real-time factor %.3f (processing over audio time), "
              "%.1f GFLOP/s useful, ratio %.3f of the plain product at %.1f GFLOP/s (target >= 0.55)\n",
              seconds, s, s / seconds, rate / 1e9, ratio, limit / 1e9);
  std::printf("demucs by operation (one pass, profiled):\n");
  bench::printProfile([&] { mx::eval(graph.forward(mix, std::nullopt)); }, limit);
  std::printf("demucs peak resident memory (whole process so far): %.1f MiB\n",
              static_cast<double>(bench::peakResidentBytes()) / 1048576.0);
  return ratio;
}
