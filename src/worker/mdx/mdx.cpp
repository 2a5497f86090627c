/*
 * Builds the model from its folder and separates requests, choosing between a CoreML network and
 * an MLX one. Construction runs in stages: decode the configuration, derive and check the
 * geometry, then load weights, build tables, compile the array functions and try to open CoreML.
 * separate cuts the input into chunks through a ChunkedSeparation and, when CoreML fails and
 * weights are loaded, starts the same job again on MLX. On the MLX path a chunk goes through stft,
 * net and istft inside one compiled function; the CoreML path uses the same two transforms with
 * swapped axes.
 */
#include "worker/mdx/mdx.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "worker/config_json.h"
#include "worker/mdx/chunked_separation.h"
#include "worker/mdx/error_text.h"
#include "worker/mdx/mdx_coreml_model.h"
#include "worker/missing_weight.h"
#include "worker/weight_loading.h"

namespace vora {
namespace {

MdxConfig readConfig(const std::filesystem::path& dir) {
  return decodeMdxConfig(readWholeFile(dir / "mdx_config.json"));
}

// The network's weights as it reads them: float32, TDF linear matrices as [in, out].
mx::ArrayMap loadNetworkWeights(const std::filesystem::path& dir) {
  mx::ArrayMap w;
  const std::filesystem::path file = dir / "mdx.safetensors";
  // An empty map means there is no MLX network; the constructor and separate both test for it.
  if (!std::filesystem::exists(file)) return w;
  for (auto& [name, a] : loadWeights(file)) {
    mx::array v = mx::astype(a, mx::float32);
    if (name.find("tdf_linear") != std::string::npos && name.ends_with(".weight")) {
      v = mx::transpose(v);
    }
    w.emplace(name, v);
  }
  // Casts and transposes are evaluated here in one batch, so the first separation does not have to
  // carry them out.
  std::vector<mx::array> all;
  all.reserve(w.size());
  for (auto& [name, a] : w) all.push_back(a);
  mx::eval(all);
  return w;
}

template <typename T>
mx::array table(const std::vector<T>& v, mx::Shape shape) {
  return mx::array(v, std::move(shape));
}

}  // namespace

Mdx::Mdx(const std::filesystem::path& dir) : Mdx(dir, readConfig(dir)) {}

// The limits are checked before anything is loaded.
Mdx::Mdx(const std::filesystem::path& dir, const MdxConfig& cfg) : Mdx(dir, cfg, mdxGeometry(cfg)) {}

Mdx::Mdx(const std::filesystem::path& folder, const MdxConfig& config, const MdxGeometry& geo)
    : cfg(config),
      dir(folder),
      w(loadNetworkWeights(folder)),
      chunk(geo.chunk),
      frames(geo.frames),
      nBins(geo.nBins),
      window(table(periodicHann(config.n_fft), {config.n_fft})),
      frameIdx(table(frameIndexTable(geo.frames, config.n_fft, config.hop, geo.chunk),
                     {geo.frames * config.n_fft})),
      invEnvelope(table(inverseEnvelope(periodicHann(config.n_fft), geo.frames, config.hop, geo.chunk),
                        {geo.chunk})),
      lowCut(table(lowCutMask(config.dim_f), {1, 1, config.dim_f, 1})),
      stride_(geo.stride) {
  // The compiled functions capture this, so the object must stay at the address where it was
  // constructed.
  step = mx::compile([this](const std::vector<mx::array>& in) {
    return std::vector<mx::array>{istft(net(stft(in[0])))};
  });
  // Swapping axes 1 and 3 turns [1, frames, dim_f, 4] into CoreML's [1, 4, dim_f, frames]. The
  // swap is its own inverse, so fromSpec uses the same permutation.
  toSpec = mx::compile([this](const std::vector<mx::array>& in) {
    return std::vector<mx::array>{mx::transpose(stft(in[0]), {0, 3, 2, 1})};
  });
  fromSpec = mx::compile([this](const std::vector<mx::array>& in) {
    return std::vector<mx::array>{istft(mx::transpose(in[0], {0, 3, 2, 1}))};
  });
  // Only the exact text "1" counts. Starting on CPU and GPU also means that predict rethrows a
  // failure at once, as its retry exists only for the Neural Engine setting.
  const char* gpu = std::getenv("VORA_MDX_GPU");
  if (gpu != nullptr && std::strcmp(gpu, "1") == 0) units = kCpuAndGPU;
  try {
    ane = openCoreML(dir, units);
  } catch (...) {
    ane = nullptr;  // a CoreML model that cannot be opened leaves the MLX path
  }
  if (!ane && w.empty()) throw MdxError("thư mục không có mdx.mlpackage lẫn mdx.safetensors");
}

std::vector<float> Mdx::separate(const std::vector<float>& x,
                                 const std::function<void(double)>& progress) {
  ChunkedSeparation job(x, chunk, cfg.n_fft, stride_);
  if (ane) {
    const std::exception_ptr failure = separateCoreML(job, progress);
    if (!failure) {
      // separateCoreML stops reporting early: with 4 chunks its last fraction is 2/4, so the end
      // is reported here.
      progress(1.0);
      return job.result();
    }
    if (w.empty()) std::rethrow_exception(failure);
    log("Core ML lỗi (" + errorText(failure) + "), tách lại bằng mạng MLX trên GPU");
    ane = nullptr;  // the MLX path for the rest of the process
    // Chunks finished before the failure are already summed; without the reset they would count
    // twice. Progress also starts again from the first chunk.
    job.reset();
  }
  const mx::CompiledFunction& run = *step;
  return separateChunks(
      job,
      [&](const std::vector<float>& in) {
        mx::array out = run({mx::array(in.data(), {2, chunk}, mx::float32)})[0];
        mx::eval(out);
        return out.to_float_vector();
      },
      progress);
}

mx::array Mdx::stft(const mx::array& x) const {
  // F: FFT length, T: frames, B: kept bins
  const int64_t F = cfg.n_fft, T = frames, B = cfg.dim_f;
  // frameIdx lists the sample positions of all frames one after another, so a single take along
  // the sample axis gives [2, T × F], which is then split into frames and windowed.
  mx::array g = mx::reshape(mx::take(x, frameIdx, 1), {2, T, F}) * window;
  mx::array X = mx::slice_axis(mx::fft::rfft(g, static_cast<int>(F), -1), 2, 0, B);
  mx::array s = mx::stack({mx::real(X), mx::imag(X)}, -1);  // [2, T, B, 2]
  // The last axis becomes channel 0 real, channel 0 imaginary, channel 1 real, channel 1
  // imaginary; istft unpacks in this same order.
  s = mx::reshape(mx::transpose(s, {1, 2, 0, 3}), {1, T, B, 4});
  return s * lowCut;
}

mx::array Mdx::istft(const mx::array& y) const {
  // F: FFT length, h: hop, T: frames, B: kept bins, N: full bins, C: chunk
  const int64_t F = cfg.n_fft, h = cfg.hop, T = frames, B = cfg.dim_f, N = nBins, C = chunk;
  mx::array z = mx::transpose(mx::reshape(y, {T, B, 2, 2}), {2, 0, 1, 3});  // [2, T, B, 2]
  // The network sees only the lowest dim_f bins; the bins above them return as zeros so that irfft
  // gets its full n_fft / 2 + 1.
  if (N > B) z = mx::pad(z, {{0, 0}, {0, 0}, {0, N - B}, {0, 0}});
  // The view reads each neighbouring real and imaginary pair as one complex value, so the
  // transposed data must first be laid out contiguously.
  mx::array c = mx::reshape(mx::view(mx::contiguous(z), mx::complex64), {2, T, N});
  mx::array f = mx::fft::irfft(c, static_cast<int>(F), -1) * window;  // [2, T, F]
  // Overlap-add by whole blocks: frame j is cut into K blocks of h samples, and block i belongs in
  // output row j + i. With F = 6 and h = 2, K is 3 and block 1 of frame 2 lands in row 3, at
  // sample 6. The frame is zero-padded when h does not divide F.
  const int64_t K = (F + h - 1) / h;  // hop-sized blocks per frame
  if (K * h > F) f = mx::pad(f, {{0, 0}, {0, 0}, {0, K * h - F}});
  f = mx::reshape(f, {2, T, K, h});
  mx::array acc = mx::zeros({2, T + K - 1, h});
  for (int64_t i = 0; i < K; ++i) {
    // Padding i rows before and K − 1 − i after gives every block layer the same T + K − 1 rows,
    // already shifted into place.
    acc = acc + mx::pad(mx::take(f, i, 2), {{0, 0}, {i, K - 1 - i}, {0, 0}});
  }
  // Dropping the first F / 2 samples undoes the centring of frames in frameIndexTable;
  // inverseEnvelope starts at the same offset.
  acc = mx::slice_axis(mx::reshape(acc, {2, (T + K - 1) * h}), 1, F / 2, F / 2 + C);
  return acc * invEnvelope;
}

const mx::array& Mdx::p(const std::string& name) const {
  auto it = w.find(name);
  if (it == w.end()) throw MissingWeight(name);
  return it->second;
}

// Adds the bias that the convolution call does not take, then a stored scale and shift, so the
// normalisation does not depend on the input's statistics. Negative values become 0.
mx::array Mdx::unit(const mx::array& y, const std::string& bias, const std::string& norm) const {
  mx::array v = y + p(bias);
  v = v * p(norm + ".scale");
  v = v + p(norm + ".shift");
  return mx::maximum(v, mx::array(0.0f));
}

// matmul works on the last axis, so frequency is swapped there and back; this is why the weights
// are held as [in, out].
mx::array Mdx::tdf(const mx::array& x, const std::string& name) const {
  mx::array y = mx::matmul(mx::transpose(x, {0, 1, 3, 2}), p(name + ".weight"));
  if (cfg.tdf_bias) y = y + p(name + ".bias");
  return mx::transpose(y, {0, 1, 3, 2});
}

mx::array Mdx::tfcTdf(const mx::array& input, const std::string& b) const {
  const int pad = static_cast<int>(cfg.k / 2);
  mx::array x = input;
  for (int64_t c = 0; c < cfg.l; ++c) {
    const std::string conv = b + ".tfc.conv_" + std::to_string(c);
    x = unit(mx::conv2d(x, p(conv + ".weight"), {1, 1}, {pad, pad}), conv + ".bias",
             b + ".tfc.norm_" + std::to_string(c));
  }
  mx::array t = tdf(x, b + ".tdf_linear1");
  t = mx::maximum(t * p(b + ".tdf_norm1.scale") + p(b + ".tdf_norm1.shift"), mx::array(0.0f));
  if (cfg.bottleneck) {
    t = tdf(t, b + ".tdf_linear2");
    t = mx::maximum(t * p(b + ".tdf_norm2.scale") + p(b + ".tdf_norm2.shift"), mx::array(0.0f));
  }
  // The residual sum needs t to be as wide in frequency as x, whether one linear layer or two
  // produced it.
  return x + t;
}

mx::array Mdx::net(const mx::array& input) const {
  mx::array x = unit(mx::conv2d(input, p("first_conv.weight")), "first_conv.bias", "first_norm");
  std::vector<mx::array> skips;
  for (int64_t i = 0; i < cfg.n; ++i) {
    const std::string lv = std::to_string(i);
    // The skip is kept before downsampling, at the resolution its decoder level returns to.
    skips.push_back(tfcTdf(x, "enc_" + lv));
    x = unit(mx::conv2d(skips.back(), p("ds_" + lv + "_conv.weight"), {2, 2}),
             "ds_" + lv + "_conv.bias", "ds_" + lv + "_norm");
  }
  x = tfcTdf(x, "bottleneck");
  for (int64_t i = 0; i < cfg.n; ++i) {
    const std::string lv = std::to_string(i);
    x = unit(mx::conv_transpose2d(x, p("us_" + lv + "_conv.weight"), {2, 2}),
             "us_" + lv + "_conv.bias", "us_" + lv + "_norm");
    // Skips are used deepest first and multiplied in, not concatenated: with n = 3, decoder level
    // 0 takes skips[2].
    x = x * skips[static_cast<size_t>(cfg.n - 1 - i)];
    x = tfcTdf(x, "dec_" + lv);
  }
  return mx::conv2d(x, p("final_conv.weight")) + p("final_conv.bias");
}

}  // namespace vora
