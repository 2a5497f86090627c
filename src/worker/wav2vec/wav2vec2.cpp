/*
 * Validates a configuration, converts a weight table once and runs waveforms through the resulting
 * network. The folder constructor only gathers its inputs and delegates; the other one checks cfg,
 * picks dtype from one tensor and fills w, and forward then reads these three without changing
 * them, fetching tensors by name through p. Data is float32 through the convolutions, dtype from
 * the projection to the last layer, and float32 again for the output product.
 */
#include "worker/wav2vec/wav2vec2.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "worker/config_json.h"
#include "worker/exact_gelu.h"
#include "worker/model_weights.h"
#include "worker/weight_loading.h"

namespace vora {
namespace {

// Guards the values that forward divides by, indexes with or narrows to int. It must run before
// forward, which repeats none of these checks.
void validate(const Wav2VecConfig& c) {
  auto reject = [](const std::string& what) {
    throw Wav2VecError("wav2vec_config.json: " + what);
  };
  if (c.layers < 0) reject("\"layers\" âm: " + std::to_string(c.layers));
  if (c.dim < 1) reject("\"dim\" phải dương, nhận " + std::to_string(c.dim));
  // The left test stops heads = 0 before the modulo. A dim of 768 passes with 12 heads (64 each)
  // and fails with 7.
  if (c.heads < 1 || c.dim % c.heads != 0) {
    reject("\"heads\" " + std::to_string(c.heads) + " không chia hết \"dim\" " + std::to_string(c.dim));
  }
  // Surplus strides are accepted and ignored; too few would make forward index past the end.
  if (c.fe_strides.size() < c.fe_kernels.size()) {
    reject("\"fe_strides\" có " + std::to_string(c.fe_strides.size()) + " phần tử, ít hơn " +
           std::to_string(c.fe_kernels.size()) + " của \"fe_kernels\"");
  }
  // Strides, kernel and groups are 32-bit arguments of the convolutions.
  constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
  for (size_t i = 0; i < c.fe_kernels.size(); ++i) {
    if (c.fe_strides[i] < 1) reject("\"fe_strides\"[" + std::to_string(i) + "] phải dương");
    if (c.fe_strides[i] > kInt32Max) {
      reject("\"fe_strides\"[" + std::to_string(i) + "] " + std::to_string(c.fe_strides[i]) +
             " vượt 2147483647");
    }
  }
  if (c.pos_kernel < 1) reject("\"pos_kernel\" phải dương, nhận " + std::to_string(c.pos_kernel));
  if (c.pos_kernel > kInt32Max) reject("\"pos_kernel\" " + std::to_string(c.pos_kernel) + " vượt 2147483647");
  if (c.pos_groups > kInt32Max) reject("\"pos_groups\" " + std::to_string(c.pos_groups) + " vượt 2147483647");
  if (c.pos_groups < 1 || c.dim % c.pos_groups != 0) {
    reject("\"pos_groups\" " + std::to_string(c.pos_groups) + " không chia hết \"dim\" " +
           std::to_string(c.dim));
  }
}

// Copies the value into an owned string and keeps an unset variable distinct from an empty one.
std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

Wav2VecConfig decodeWav2VecConfig(const std::string& json) {
  ConfigReader r("wav2vec_config.json", json);
  Wav2VecConfig c;
  c.dim = r.integer("dim");
  c.layers = r.integer("layers");
  c.heads = r.integer("heads");
  c.vocab = r.integer("vocab");
  c.eps = r.number("eps");
  c.fe_kernels = r.integers("fe_kernels");
  c.fe_strides = r.integers("fe_strides");
  c.pos_kernel = r.integer("pos_kernel");
  c.pos_groups = r.integer("pos_groups");
  return c;
}

// A value of "1" wins before `stored` is looked at, so a missing tensor is no error here. A stored
// bfloat16 also ends up as float16.
mx::Dtype chooseWav2VecDtype(const std::optional<std::string>& env, std::optional<mx::Dtype> stored) {
  if (env && *env == "1") return mx::float32;
  if (!stored) {
    throw Wav2VecError(
        "wav2vec.safetensors thiếu \"l0.q.weight\", không chọn được kiểu tính (đặt VORA_W2V_FP32=1 để "
        "tính float32)");
  }
  return *stored == mx::float32 ? mx::float32 : mx::float16;
}

Wav2Vec2::Wav2Vec2(const std::filesystem::path& dir)
    : Wav2Vec2(decodeWav2VecConfig(readWholeFile(dir / "wav2vec_config.json")),
               loadWeights(dir / "wav2vec.safetensors"), envValue("VORA_W2V_FP32")) {}

Wav2Vec2::Wav2Vec2(Wav2VecConfig config, const mx::ArrayMap& stored,
                   const std::optional<std::string>& fp32Env)
    : cfg(std::move(config)) {
  // Checks the member, because the parameter has been moved from.
  validate(cfg);
  auto q = stored.find("l0.q.weight");
  dtype = chooseWav2VecDtype(fp32Env, q == stored.end() ? std::nullopt
                                                         : std::optional<mx::Dtype>(q->second.dtype()));
  std::vector<mx::array> converted;
  converted.reserve(stored.size());
  for (const auto& [name, a] : stored) {
    mx::array c = a;
    if (name.starts_with("fe.")) {
      c = mx::astype(a, mx::float32);
      // Swaps the last two axes into the [C_out, K, C_in] order forward reads: [512, 1, 10]
      // becomes [512, 10, 1].
      if (name.ends_with("conv.weight")) c = mx::transpose(c, {0, 2, 1});
    } else if (name.starts_with("final.")) {
      c = mx::astype(a, mx::float32);
    } else if (name == "pos.weight") {
      c = mx::transpose(mx::astype(a, dtype), {0, 2, 1});
    } else {
      // This branch also takes "post_ln.", so under float16 those values are narrowed here before
      // forward widens them again.
      c = mx::astype(a, dtype);
    }
    w.insert_or_assign(name, c);
    converted.push_back(c);
  }
  // `converted` lists the same arrays as w, so one call evaluates the whole table during
  // construction.
  mx::eval(converted);
}

const mx::array& Wav2Vec2::p(const std::string& name) const { return lookupWeight(w, name); }

mx::array Wav2Vec2::forward(const mx::array& x) const {
  const int64_t N = x.size();
  mx::array h = mx::astype(mx::reshape(x, {1, N, 1}), mx::float32);

  for (size_t i = 0; i < cfg.fe_kernels.size(); ++i) {
    const std::string fe = "fe." + std::to_string(i);
    const mx::array& weight = p(fe + ".conv.weight");  // [C_out, K, C_in]
    const int64_t K = weight.shape(1), L = h.shape(1);
    // Without padding a layer yields (L - K) / stride + 1 frames, 79 for L = 400, K = 10, stride
    // 5; below K there is none.
    if (L < K) {
      throw Wav2VecError("đầu vào " + std::to_string(N) +
                               " mẫu quá ngắn cho bộ mã hoá đặc trưng (tầng " + std::to_string(i) +
                               " cần " + std::to_string(K) + ", còn " + std::to_string(L) + ")");
    }
    h = mx::conv1d(h, weight, static_cast<int>(cfg.fe_strides[i])) + p(fe + ".conv.bias");
    h = mx::fast::layer_norm(h, p(fe + ".ln.weight"), p(fe + ".ln.bias"), cfg.eps);
    h = gelu(h);
  }

  h = mx::fast::layer_norm(h, mx::astype(p("post_ln.weight"), mx::float32),
                           mx::astype(p("post_ln.bias"), mx::float32), cfg.eps);
  h = mx::astype(h, dtype);
  h = mx::matmul(h, p("proj.weight")) + p("proj.bias");
  const int64_t T = h.shape(1), dim = cfg.dim;

  // Padding by half the kernel on both sides gives T + 1 frames for an even kernel such as 128 and
  // T for an odd one. The slice below cuts back to T so that the sum with h fits.
  mx::array c = mx::conv1d(h, p("pos.weight"), 1, static_cast<int>(cfg.pos_kernel / 2), 1,
                           static_cast<int>(cfg.pos_groups)) +
                p("pos.bias");
  c = mx::slice_axis(c, 1, 0, T);
  h = h + gelu(c);

  const int64_t heads = cfg.heads, hd = dim / heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  // Turns [1, T, dim] into [1, heads, T, hd]; the transpose and reshape after attention undo it.
  auto splitHeads = [&](const mx::array& a) {
    return mx::transpose(mx::reshape(a, {1, T, heads, hd}), {0, 2, 1, 3});
  };
  for (int64_t l = 0; l < cfg.layers; ++l) {
    const std::string P = "l" + std::to_string(l);
    const mx::array a = mx::fast::layer_norm(h, p(P + ".sa_ln.weight"), p(P + ".sa_ln.bias"), cfg.eps);
    const mx::array q = splitHeads(mx::matmul(a, p(P + ".q.weight")) + p(P + ".q.bias"));
    const mx::array k = splitHeads(mx::matmul(a, p(P + ".k.weight")) + p(P + ".k.bias"));
    const mx::array v = splitHeads(mx::matmul(a, p(P + ".v.weight")) + p(P + ".v.bias"));
    // No mask is passed, so each frame attends to the whole input.
    mx::array o = mx::fast::scaled_dot_product_attention(q, k, v, scale);
    o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {1, T, dim});
    h = h + (mx::matmul(o, p(P + ".o.weight")) + p(P + ".o.bias"));
    // Normalises h after the attention output was added, so the two halves of a layer cannot be
    // swapped or run side by side.
    mx::array f = mx::fast::layer_norm(h, p(P + ".ffn_ln.weight"), p(P + ".ffn_ln.bias"), cfg.eps);
    f = gelu(mx::matmul(f, p(P + ".ffn_i.weight")) + p(P + ".ffn_i.bias"));
    f = mx::matmul(f, p(P + ".ffn_o.weight")) + p(P + ".ffn_o.bias");
    h = h + f;
  }

  h = mx::astype(mx::fast::layer_norm(h, p("enc_ln.weight"), p("enc_ln.bias"), cfg.eps), mx::float32);
  const mx::array y = mx::matmul(h, p("final.weight")) + p("final.bias");
  // Index 0 on axis 0 drops the batch axis, leaving [T, V].
  return mx::take(y, 0, 0);
}

}  // namespace vora
