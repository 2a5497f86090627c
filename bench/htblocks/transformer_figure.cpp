// The cross transformer at its default size (width 384, 5 layers, 8 heads, hidden scale 4) on
// one 8-second segment's bottleneck: 8 x 345 spectral positions (2760 tokens) and 1379 time
// steps. Reports the useful FLOP rate (matrix products of the projections, attention and
// feed-forward blocks) as a fraction of the plain product rate, and the peak resident memory.
#include <cstdio>
#include <string>

#include "common/bench_util.h"
#include "demucs/layers/cross_transformer.h"
#include "htblocks/figures.h"
#include "mx/mx.h"

namespace {

constexpr int64_t kWidth = 384, kHeads = 8, kLayers = 5, kFreq = 8, kFrames = 345, kSteps = 1379;
constexpr float kHiddenScale = 4.0f;

// Multiply-adds counted twice: projections, both attention products and the feed-forward pair.
double selfLayerFlops(double n, double d, double ff) { return 8 * n * d * d + 4 * n * n * d + 4 * n * d * ff; }
// Stream of n positions attending to m: query and output projections on n, key and value on m.
double crossLayerFlops(double n, double m, double d, double ff) {
  return 4 * n * d * d + 4 * m * d * d + 4 * n * m * d + 4 * n * d * ff;
}

}  // namespace

double transformerFigure(double productFlops) {
  const int64_t peakBefore = bench::peakResidentBytes();
  demucs::CrossTransformerEncoder encoder(kWidth, kHiddenScale, kHeads, kLayers, false, true, true, 10000.0f, 1.0f,
                                          true, 0);
  mx::random::seed(7);
  mx::ArrayMap weights;
  for (const auto& [name, value] : encoder.parameters())
    weights.emplace(name, mx::random::normal(value.shape(), mx::float32, 0.0f, 0.05f));
  encoder.update(weights);
  mx::eval(encoder.parameterArrays());

  const mx::array x = mx::random::normal({1, kWidth, kFreq, kFrames});
  const mx::array xt = mx::random::normal({1, kWidth, kSteps});
  auto pass = [&] {
    const auto [y, yt] = encoder.forward(x, xt, std::nullopt);
    mx::eval({y, yt});
  };
  pass();  // warm-up, and the embedding cache's one entry
  const double seconds = bench::bestSeconds(pass, 5);

  const double L = double(kFreq * kFrames), T = double(kSteps), d = double(kWidth), ff = double(kHiddenScale * kWidth);
  double flops = 0;
  for (int64_t i = 0; i < kLayers; ++i) {
    flops += i % 2 == 0 ? selfLayerFlops(L, d, ff) + selfLayerFlops(T, d, ff)
                        : crossLayerFlops(L, T, d, ff) + crossLayerFlops(T, L, d, ff);
  }
  const double rate = flops / seconds, ratio = rate / productFlops;
  std::printf("cross transformer, %lld + %lld tokens: %.1f ms, %.1f GFLOP useful, %.1f GFLOP/s, ratio %.2f (target 0.60)\n",
              static_cast<long long>(L), static_cast<long long>(T), seconds * 1e3, flops / 1e9, rate / 1e9, ratio);
  std::printf("cross transformer peak resident memory: %.1f MB (%.1f MB before the encoder was built)\n",
              double(bench::peakResidentBytes()) / (1 << 20), double(peakBefore) / (1 << 20));
  return ratio;
}
