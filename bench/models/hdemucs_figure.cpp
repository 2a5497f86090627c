// The hybrid network without transformer at its default configuration (depth 6, widths 48 ...
// 1536, nfft 4096, BLSTM and local attention from level 4) with generated weights, on one stereo
// segment of its default length (40 s at 44.1 kHz). Reports the real-time factor, the useful
// FLOP rate as a fraction of the plain product rate, and the peak resident memory.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/bench_util.h"
#include "demucs/layers/dconv.h"
#include "demucs/networks/hdemucs.h"
#include "models/figures.h"
#include "mx/mx.h"
#include "support/demucs_folder.h"

namespace {

// Output length of a time-form level: input padded to a multiple of S, then the convolution.
int64_t timeLength(int64_t L, int64_t K, int64_t S, int64_t p) {
  if (L % S != 0) L += S - L % S;
  return (L + 2 * p - K) / S + 1;
}

// Useful work of one residual branch of width C over P positions (a multiply and an add per
// tap): the two convolutions of each block, and where present the BLSTM (2 layers, both
// directions, and its output projection) and the local attention (projections, scores and
// weighted sum over T steps per row, `rows` rows).
double dconvFlops(const demucs::HDemucsRuntimeConfig& c, int64_t C, double rows, double T, bool lstm, bool attn) {
  if (c.dconvDepth == 0) return 0;
  const double h = double(demucs::DConv::hiddenWidth(C, c.dconvComp)), P = rows * T;
  double perBlock = 2 * P * (h * 3 * double(C) + 2.0 * double(C) * h);
  // Two directions of layer 0 (input h) and layer 1 (input 2h), then the 2h -> h projection.
  if (lstm) perBlock += P * (2 * (2 * 4 * h * (h + h)) + 2 * (2 * 4 * h * (2 * h + h)) + 2 * 2 * h * h);
  if (attn) perBlock += 2 * P * 4 * h * h + rows * 4 * T * T * h;
  return double(std::abs(c.dconvDepth)) * perBlock;
}

}  // namespace

double hdemucsFigure(double productFlops) {
  const int64_t peakBefore = bench::peakResidentBytes();
  const demucs::HDemucsRuntimeConfig c = demucs::HDemucsRuntimeConfig::fromJSON(nlohmann::json::object());
  demucs::HDemucsGraph graph(c);
  graph.update(vora::test::generatedWeights(graph, 1));
  mx::eval(graph.parameterArrays());

  const int64_t T = static_cast<int64_t>(c.segment * static_cast<float>(c.samplerate));
  const std::vector<float> samples = bench::stereoTestSignal(double(T) / double(c.samplerate));
  // Interleaved -> [1, 2, T].
  std::vector<float> planar(size_t(2 * T));
  for (int64_t t = 0; t < T; ++t) {
    planar[size_t(t)] = samples[size_t(2 * t)];
    planar[size_t(T + t)] = samples[size_t(2 * t + 1)];
  }
  const mx::array x(planar, {1, 2, T});
  mx::eval(x);

  auto pass = [&] { mx::eval(graph.forward(x, std::nullopt)); };
  pass();  // warm-up
  const double seconds = bench::bestSeconds(pass, 2);

  // Useful work, level by level: convolutions of the encoders and decoders of both branches,
  // their rewrites and residual branches. Transforms and element-wise steps are not counted.
  const int64_t hop = c.nFFT / 4, frames = (T + hop - 1) / hop;
  double flops = 0;
  int64_t lenS = frames, lenT = T;  // spectral frames (time levels: positions), time-branch length
  for (const demucs::HDemucsLevel& L : demucs::hdemucsLevels(c)) {
    const double k = double(L.kernel), ci = double(L.chinZ), co = double(L.choutZ), co2 = 2 * co;
    double rows = double(L.rowsOut), steps = double(lenS);
    if (!L.freq) {
      lenS = timeLength(lenS, L.kernel, L.stride, L.pad);
      rows = 1;
      steps = double(lenS);
    }
    const double P = rows * steps;
    const double ctxE = double(2 * c.contextEnc + 1), ctxD = double(2 * c.context + 1);
    flops += 2 * P * co * k * ci;                                          // encoder convolution
    if (c.rewrite) flops += 2 * P * co2 * co * (L.freq ? ctxE * ctxE : ctxE);  // encoder rewrite
    if (c.dconvMode & 1) flops += dconvFlops(c, L.choutZ, rows, steps, L.lstm, L.attn);
    flops += 2 * P * co2 * co * (L.freq ? ctxD * ctxD : ctxD);             // decoder rewrite
    if (c.dconvMode & 2) flops += dconvFlops(c, L.choutZ, rows, steps, L.lstm, L.attn);
    flops += 2 * P * k * co * double(L.decOutZ);                           // decoder transposed conv.
    if (c.hybrid && L.freq) {
      const int64_t out = timeLength(lenT, c.kernelSize, c.stride, c.kernelSize / 4);
      const double Pt = double(out), ti = double(L.chin), to = double(L.chout), K = double(c.kernelSize);
      flops += 2 * Pt * to * K * ti;       // time encoder convolution
      flops += 2 * Pt * K * to * double(L.decOut);  // time decoder transposed convolution
      if (!L.lastFreq) {
        if (c.rewrite) flops += 2 * Pt * 2 * to * to * ctxE;
        flops += 2 * Pt * 2 * to * to * ctxD;
        if (c.dconvMode & 1) flops += dconvFlops(c, L.chout, 1, Pt, L.lstm, L.attn);
        if (c.dconvMode & 2) flops += dconvFlops(c, L.chout, 1, Pt, L.lstm, L.attn);
      }
      lenT = out;
    }
  }

  const double audio = double(T) / double(c.samplerate);
  // The higher of the product rates measured just before and just after the pass (this machine's
  // rate moves between runs).
  const double limit = std::max(productFlops, bench::referenceMatmulFlops());
  const double rate = flops / seconds, ratio = rate / limit;
  std::printf("HDemucs default, one %.0f s stereo segment: %.2f s, real-time factor %.3f (processing over audio time), %.1f GFLOP useful, "
              "%.1f GFLOP/s, fraction of matmul %.3f at %.1f GFLOP/s (target >= 0.55)\n",
              audio, seconds, seconds / audio, flops / 1e9, rate / 1e9, ratio, limit / 1e9);
  std::printf("HDemucs by operation (one pass, profiled):\n");
  bench::printProfile(pass, limit);
  std::printf("HDemucs peak resident memory: %.1f MB (%.1f MB before the network was built)\n",
              double(bench::peakResidentBytes()) / (1 << 20), double(peakBefore) / (1 << 20));
  return ratio;
}
