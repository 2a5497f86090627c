// The band-split Roformer at full size (dim 384, depth 6, 8 heads of 64, 62 bands over 1025
// stereo bins) on 256- and 1024-frame requests, float32 and float16, with generated weights.
// Prints frames per second and the useful FLOP rate against a plain 2048x2048 matrix product
// measured in the same run; the peak memory of a 1024-frame request is taken in a child run.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/bench_util.h"
#include "mx/mx.h"
#include "worker/roformer/roformer.h"

namespace {

constexpr int64_t D = 384, depth = 6, H = 8, Dh = 64, F = 4 * D, hidden = 4 * D;

vora::RoformerConfig fullConfig(bool half) {
  vora::RoformerConfig c;
  c.dim = D;
  c.depth = depth;
  c.heads = H;
  c.dim_head = Dh;
  c.stereo = true;
  for (auto [count, width] : {std::pair{24, 2}, {12, 4}, {8, 12}, {8, 24}, {8, 48}}) {
    for (int i = 0; i < count; ++i) c.freqs_per_bands.push_back(width);
  }
  c.freqs_per_bands.push_back(128);
  c.freqs_per_bands.push_back(129);  // 62 bands, 1025 bins
  c.mask_estimator_depth = 2;
  c.time_transformer_depth = 1;
  c.freq_transformer_depth = 1;
  if (half) c.compute_dtype = "float16";
  return c;
}

mx::ArrayMap fullWeights(const vora::RoformerConfig& c) {
  mx::random::seed(3);
  mx::ArrayMap w;
  auto put = [&](const std::string& n, const mx::Shape& s) {
    w.insert_or_assign(n, mx::random::normal(s, mx::float32, 0.0f, 0.05f));
  };
  for (size_t i = 0; i < c.freqs_per_bands.size(); ++i) {
    const int64_t size = c.freqs_per_bands[i] * 4;
    const std::string b = "band_split.to_features_" + std::to_string(i);
    put(b + ".norm.weight", {size});
    put(b + ".linear.weight", {D, size});
    put(b + ".linear.bias", {D});
    const std::string e = "mask_estimators_0.to_freqs_" + std::to_string(i);
    put(e + ".layers.0.weight", {hidden, D});
    put(e + ".layers.0.bias", {hidden});
    put(e + ".layers.2.weight", {2 * size, hidden});
    put(e + ".layers.2.bias", {2 * size});
  }
  for (int64_t n = 0; n < depth; ++n) {
    for (const char* kind : {".time_transformer", ".freq_transformer"}) {
      const std::string P = "layers_" + std::to_string(n) + kind + ".layers_0";
      put(P + ".attn.norm.weight", {D});
      put(P + ".attn.to_qkv.weight", {3 * H * Dh, D});
      put(P + ".attn.to_gates.weight", {H, D});
      put(P + ".attn.to_gates.bias", {H});
      put(P + ".attn.to_out.layers.0.weight", {D, H * Dh});
      put(P + ".ff.net.layers.0.weight", {D});
      put(P + ".ff.net.layers.1.weight", {F, D});
      put(P + ".ff.net.layers.1.bias", {F});
      put(P + ".ff.net.layers.4.weight", {D, F});
      put(P + ".ff.net.layers.4.bias", {D});
    }
  }
  put("final_norm.weight", {D});
  return w;
}

// Multiply-adds of the matrix products and attention, times two.
double usefulFlops(const vora::RoformerConfig& c, int64_t rowSize, double T) {
  const double nb = static_cast<double>(c.freqs_per_bands.size()), M = T * nb;
  double f = 2 * T * D * rowSize;                                     // band projections
  const double perLayer = 2 * M * D * (3 * H * Dh) + 2 * M * H * Dh * D + 2 * M * D * F * 2;
  f += depth * 2 * perLayer;                                          // time and frequency layers
  f += depth * (4 * nb * H * T * T * Dh + 4 * T * H * nb * nb * Dh);  // attention scores and values
  f += 2 * T * (nb * D * hidden + hidden * 2 * rowSize);              // mask estimators
  return f;
}

mx::array request(int64_t T, int64_t rowSize) {
  mx::random::seed(T);
  return mx::random::uniform(-1, 1, {1, T, rowSize});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--peak") {  // child run: one request, then its peak
    vora::Roformer m(fullConfig(false), fullWeights(fullConfig(false)));
    const int64_t before = bench::peakResidentBytes();
    mx::eval(m.compiled()(request(std::atoll(argv[2]), m.rowSize)));
    std::printf("peak %lld\nbefore %lld\n", static_cast<long long>(bench::peakResidentBytes()),
                static_cast<long long>(before));
    return 0;
  }
  const double ref = bench::referenceMatmulFlops();
  std::printf("plain 2048x2048 float32 product: %.1f GFLOP/s\n", ref / 1e9);
  for (bool half : {false, true}) {
    const vora::RoformerConfig c = fullConfig(half);
    vora::Roformer m(c, fullWeights(c));
    for (int64_t T : {256, 1024}) {
      const mx::array x = request(T, m.rowSize);
      mx::eval(m.compiled()(x));  // trace and warm up
      const double s = bench::bestSeconds([&] { mx::eval(m.compiled()(x)); }, 2);
      const double rate = usefulFlops(c, m.rowSize, static_cast<double>(T)) / s;
      std::printf("roformer %s T=%lld: %.3f s, %.0f frames/s, %.1f GFLOP/s, ratio %.2f of the plain "
                  "product (target 0.5 in float32)\n",
                  half ? "float16" : "float32", static_cast<long long>(T), s, T / s, rate / 1e9, rate / ref);
    }
  }
  const int64_t peak = bench::peakOfChild(argv[0], "--peak 1024");
  std::printf("peak resident memory, 1024-frame float32 request (whole process): %.1f MiB\n",
              peak / 1048576.0);
  return 0;
}
