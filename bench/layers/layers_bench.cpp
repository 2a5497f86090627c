// Speed of the engine's layer kernels against the library routines they replace, measured in
// the same run on the same machine: the overlap-add of the inverse STFT against fold, the
// resamplers against a plain memcpy's bandwidth, the BLSTM against the library's LSTM on the
// same frames, and the group norms against the library's group_norm.
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "demucs/layers/blstm.h"
#include "demucs/layers/fused_kernels.h"
#include "demucs/layers/group_norms.h"
#include "mx/mx.h"
#include "mx/tiles.h"

namespace {

// Best wall time of `fn` in seconds over repetitions filling about `budget` seconds.
double bestSeconds(const std::function<void()>& fn, double budget = 1.5, int maxReps = 20) {
  fn();  // warm-up
  double best = 1e30, spent = 0;
  for (int rep = 0; rep < maxReps && (rep < 3 || spent < budget); ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, s);
    spent += s;
  }
  return best;
}

void report(const char* name, double ours, double limit, const char* limitName) {
  std::printf("%-44s %9.3f ms   %-26s %9.3f ms   ratio %.2f\n", name, ours * 1e3, limitName, limit * 1e3, limit / ours);
}

mx::array randomArray(const mx::Shape& shape) { return mx::random::normal(shape); }

torch::Tensor asTensor(const mx::array& a) {
  std::vector<int64_t> sizes(a.shape().begin(), a.shape().end());
  return torch::from_blob(const_cast<float*>(mx::contiguous(a).data<float>()), sizes, torch::kFloat32).clone();
}

void overlapAdd() {
  const int64_t N = 8, frames = 345, nFFT = 4096, hop = 1024;
  const int64_t rawLength = nFFT + (frames - 1) * hop, offset = nFFT / 2, length = rawLength - nFFT;
  const mx::array windowed = mx::contiguous(randomArray({N, frames * nFFT}));
  const mx::array windowSq = mx::contiguous(mx::square(randomArray({nFFT})));
  const mx::array params(std::vector<int32_t>{int32_t(frames), int32_t(nFFT), int32_t(hop), int32_t(rawLength),
                                              int32_t(length), int32_t(offset), int32_t(N)},
                         {7});
  const auto& kernel = demucs::getISTFTOverlapAddKernel();
  const double ours = bestSeconds([&] { mx::eval(kernel(windowed, windowSq, params)); });

  // fold takes columns [N, nFFT, frames]; the envelope is the fold of the squared window.
  const torch::Tensor columns = asTensor(mx::reshape(windowed, {N, frames, nFFT})).transpose(1, 2).contiguous();
  const torch::Tensor sq = asTensor(windowSq).reshape({1, nFFT, 1}).expand({1, nFFT, frames}).contiguous();
  namespace F = torch::nn::functional;
  const auto options = F::FoldFuncOptions({1, rawLength}, {1, nFFT}).stride({1, hop});
  const double limit = bestSeconds([&] {
    const torch::Tensor signal = F::fold(columns, options).reshape({N, rawLength});
    const torch::Tensor envelope = F::fold(sq, options).reshape({1, rawLength});
    const torch::Tensor out = (signal / envelope.clamp_min(1e-8)).slice(1, offset, offset + length).contiguous();
    (void)out;
  });
  report("istft overlap-add [8 x 345 x 4096], hop 1024", ours, limit, "fold + envelope");
}

void resamplers() {
  const int64_t B = 4, C = 2, T = 441000;
  const mx::array x = mx::contiguous(randomArray({B, C, T}));
  const double up = bestSeconds([&] { mx::eval(demucs::metalResample2x(x)); });
  const double down = bestSeconds([&] { mx::eval(demucs::metalResampleHalf(x)); });
  // memcpy of the bytes each kernel reads and writes.
  std::vector<float> src(size_t(B * C * T * 3)), dst(src.size());
  std::fill(src.begin(), src.end(), 1.0f);
  const double copyUp = bestSeconds([&] { std::memcpy(dst.data(), src.data(), size_t(B * C * T * 3) * sizeof(float)); });
  const double copyDown =
      bestSeconds([&] { std::memcpy(dst.data(), src.data(), size_t(B * C * (T + T / 2)) * sizeof(float)); });
  const double samples = double(B * C * T);
  std::printf("2x up-sampling:   %.1f Msamples/s in\n", samples / up / 1e6);
  report("resample 2x [4, 2, 441000]", up, copyUp, "memcpy of in + out");
  std::printf("2x down-sampling: %.1f Msamples/s in\n", samples / down / 1e6);
  report("resample half [4, 2, 441000]", down, copyDown, "memcpy of in + out");
}

void blstm() {
  const int64_t D = 384, T = 1379;
  demucs::DemucsBLSTM layer(int(D), 2, 200, true);
  mx::ArrayMap table;
  for (const auto& [name, value] : layer.parameters()) {
    table.emplace(name, mx::multiply(randomArray(value.shape()), mx::array(0.05f)));
  }
  layer.update(table);
  const mx::array x = randomArray({1, D, T});
  const double ours = bestSeconds([&] { mx::eval(layer(x)); }, 3.0, 5);

  // The same 14 frames of 200 steps through the library's two-layer bidirectional LSTM.
  torch::nn::LSTM lstm(torch::nn::LSTMOptions(D, D).num_layers(2).bidirectional(true).batch_first(true));
  lstm->eval();
  const torch::Tensor frames = torch::randn({14, 200, D});
  const mx::detail::BackendBlasThreads threads;  // the library's LSTM runs with its BLAS threads
  const double limit = bestSeconds([&] { (void)std::get<0>(lstm->forward(frames)); }, 3.0, 5);
  report("BLSTM [1, 384, 1379], frames of 200", ours, limit, "lstm on [14, 200, 384]");
}

void groupNorms() {
  struct Case {
    mx::Shape shape;
    bool glu;
  };
  for (const auto& c : std::vector<Case>{{{512, 96, 345}, false}, {{1, 768, 1379}, true}, {{512, 96, 345}, true}}) {
    const mx::array x = randomArray(c.shape);
    const int64_t C = c.shape[1];
    const mx::array w = randomArray({C}), b = randomArray({C});
    const double ours = bestSeconds([&] {
      mx::eval(c.glu ? demucs::fusedGroupNormGLU(x, w, b, 1, 1e-5f) : demucs::fusedGroupNormGELU(x, w, b, 1, 1e-5f));
    });
    const torch::Tensor tx = asTensor(x), tw = asTensor(w), tb = asTensor(b);
    const double limit = bestSeconds([&] {
      const torch::Tensor n = torch::group_norm(tx, 1, tw, tb, 1e-5);
      const torch::Tensor y = c.glu ? torch::glu(n, 1) : torch::gelu(n);
      (void)y;
    });
    char name[96];
    std::snprintf(name, sizeof name, "group norm + %s %s", c.glu ? "GLU" : "GELU", mx::shape_string(c.shape).c_str());
    report(name, ours, limit, c.glu ? "group_norm + glu" : "group_norm + gelu");
  }
  {
    const mx::Shape shape{512, 96, 345};
    demucs::GroupNormNCL norm(4, 96);
    const mx::array x = randomArray(shape);
    const double ours = bestSeconds([&] { mx::eval(norm(x)); });
    const torch::Tensor tx = asTensor(x), tw = torch::ones({96}), tb = torch::zeros({96});
    const double limit = bestSeconds([&] { (void)torch::group_norm(tx, 4, tw, tb, 1e-5); });
    report("GroupNormNCL G=4 [512, 96, 345]", ours, limit, "group_norm");
  }
}

}  // namespace

// Runs every section, or only those named on the command line (istft, resample, blstm, norm).
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
  mx::init();
  c10::InferenceMode guard;
  mx::random::seed(1);
  auto wanted = [&](const char* name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (std::strcmp(argv[i], name) == 0) return true;
    return false;
  };
  std::printf("bench_layers: figures are best wall times; ratio = limit time / our time (>= 1: no slower)\n");
  if (wanted("istft")) overlapAdd();
  if (wanted("resample")) resamplers();
  if (wanted("blstm")) blstm();
  if (wanted("norm")) groupNorms();
  return 0;
}
