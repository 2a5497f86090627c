// The Wav2Vec2 encoder at base size (dim 768, 12 layers, 12 heads, feed-forward 3072, seven
// 512-channel encoder layers, positional kernel 128 in 16 groups, vocab 32) on 30 s of 16 kHz
// audio, float32 and float16, with generated weights. Prints the real-time factor and the
// useful FLOP rate against a plain 2048x2048 matrix product measured in the same run.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/bench_util.h"
#include "mx/mx.h"
#include "worker/wav2vec/wav2vec2.h"

namespace {

constexpr int64_t dim = 768, layers = 12, heads = 12, F = 3072, C = 512, V = 32;
// Paired by index, so both lists need the same length. The strides multiply to 5 * 2^6 = 320
// samples per frame, 20 ms at 16 kHz.
const std::vector<int64_t> kernels = {10, 3, 3, 3, 3, 2, 2}, strides = {5, 2, 2, 2, 2, 2, 2};

vora::Wav2VecConfig baseConfig() {
  vora::Wav2VecConfig c;
  c.dim = dim;
  c.layers = layers;
  c.heads = heads;
  c.vocab = V;
  c.eps = 1e-5f;
  c.fe_kernels = kernels;
  c.fe_strides = strides;
  c.pos_kernel = 128;
  c.pos_groups = 16;
  return c;
}

// Seeding on every call and drawing in float32 before the cast gives both runs the same weights,
// apart from the rounding to float16.
mx::ArrayMap baseWeights(mx::Dtype stored) {
  mx::random::seed(5);
  mx::ArrayMap w;
  auto put = [&](const std::string& n, const mx::Shape& s) {
    w.insert_or_assign(n, mx::astype(mx::random::normal(s, mx::float32, 0.0f, 0.03f), stored));
  };
  int64_t in = 1;
  for (size_t i = 0; i < kernels.size(); ++i) {
    const std::string fe = "fe." + std::to_string(i);
    // Convolution weights are {out, in, kernel}: the first layer takes the single audio channel,
    // the others 512. The dense weights below go the other way round, {in, out}.
    put(fe + ".conv.weight", {C, in, kernels[i]});
    for (const char* n : {".conv.bias", ".ln.weight", ".ln.bias"}) put(fe + n, {C});
    in = C;
  }
  put("post_ln.weight", {C});
  put("post_ln.bias", {C});
  put("proj.weight", {C, dim});
  put("proj.bias", {dim});
  // In 16 groups, each output channel sees 768 / 16 = 48 input channels.
  put("pos.weight", {dim, dim / 16, 128});
  put("pos.bias", {dim});
  for (int64_t l = 0; l < layers; ++l) {
    const std::string P = "l" + std::to_string(l);
    for (const char* n : {".q", ".k", ".v", ".o"}) {
      put(P + n + ".weight", {dim, dim});
      put(P + n + ".bias", {dim});
    }
    for (const char* n : {".sa_ln", ".ffn_ln"}) {
      put(P + n + ".weight", {dim});
      put(P + n + ".bias", {dim});
    }
    put(P + ".ffn_i.weight", {dim, F});
    put(P + ".ffn_i.bias", {F});
    put(P + ".ffn_o.weight", {F, dim});
    put(P + ".ffn_o.bias", {dim});
  }
  put("enc_ln.weight", {dim});
  put("enc_ln.bias", {dim});
  put("final.weight", {dim, V});
  put("final.bias", {V});
  return w;
}

double usefulFlops(int64_t N) {
  double f = 0, L = static_cast<double>(N), in = 1;
  for (size_t i = 0; i < kernels.size(); ++i) {
    // The output length of an unpadded convolution, rounded down. For 480000 samples it goes
    // 95999, 47999, 23999, 11999, 5999, 2999, 1499, and the last is the frame count T used below.
    L = std::floor((L - kernels[i]) / strides[i]) + 1;
    f += 2 * L * C * in * kernels[i];
    in = C;
  }
  const double T = L;
  f += 2 * T * C * dim + 2 * T * dim * (dim / 16.0) * 128;
  // Per layer: four dim x dim projections, then scores and weighted values (2 * T * T * dim each,
  // whatever the number of heads), then the two feed-forward products.
  f += layers * (2 * T * dim * dim * 4 + 4 * T * T * dim + 4 * T * dim * F);
  return f + 2 * T * dim * V;
}

}  // namespace

int main() {
  const double ref = bench::referenceMatmulFlops();
  std::printf("plain 2048x2048 float32 product: %.1f GFLOP/s\n", ref / 1e9);
  const int64_t N = 30 * 16000;
  mx::random::seed(9);
  const mx::array x = mx::random::uniform(-0.5f, 0.5f, {N});
  for (mx::Dtype stored : {mx::float32, mx::float16}) {
    vora::Wav2Vec2 m(baseConfig(), baseWeights(stored), std::nullopt);
    mx::eval(m.forward(x));  // warm-up
    const double s = bench::bestSeconds([&] { mx::eval(m.forward(x)); }, 2);
    const double rate = usefulFlops(N) / s;
    // The dtype printed is the one the model reports, not `stored`. A real-time factor under 1 is
    // faster than real time: 3 s for the 30 s of audio gives 0.1.
    std::printf("wav2vec %s, 30 s of audio: %.2f s, real-time factor %.3f, %.1f GFLOP/s, ratio %.2f of the "
                "plain product (target 0.5 in float32)\n",
                std::string(mx::dtype_name(m.dtype)).c_str(), s, s / 30.0, rate / 1e9, rate / ref);
  }
  return 0;
}
