/*
 * Turns rows of band-split values into mask rows with a transformer that alternates between two
 * axes. Construction validates the configuration, converts the weights to the compute type and
 * derives the band offsets; tensors are looked up by name only while forward runs. forward embeds
 * each band, passes the tokens through time and frequency transformers in turn, then lets a small
 * network per stem and band produce the masks. compiled() wraps forward for float32 callers and
 * keeps the resulting function for later requests.
 */
#include "worker/roformer/roformer.h"

#include <bit>
#include <cmath>
#include <limits>

#include "worker/config_json.h"
#include "worker/exact_gelu.h"
#include "worker/model_weights.h"
#include "worker/weight_loading.h"

namespace vora {
namespace {

void validate(const RoformerConfig& c) {
  auto reject = [](const std::string& what) {
    throw RoformerError("roformer_config.json: " + what);
  };
  if (c.dim < 1) reject("\"dim\" phải dương, nhận " + std::to_string(c.dim));
  if (c.depth < 0) reject("\"depth\" âm: " + std::to_string(c.depth));
  if (c.time_transformer_depth < 0)
    reject("\"time_transformer_depth\" âm: " + std::to_string(c.time_transformer_depth));
  if (c.freq_transformer_depth < 0)
    reject("\"freq_transformer_depth\" âm: " + std::to_string(c.freq_transformer_depth));
  if (c.mask_estimator_depth < 0)
    reject("\"mask_estimator_depth\" âm: " + std::to_string(c.mask_estimator_depth));
  if (c.num_stems && *c.num_stems < 1)
    reject("\"num_stems\" phải từ 1 trở lên, nhận " + std::to_string(*c.num_stems));
  for (int64_t f : c.freqs_per_bands) {
    if (f < 0) reject("\"freqs_per_bands\" có giá trị âm: " + std::to_string(f));
  }
  // Without a layer that attends, heads and dim_head are never used, so their values are left
  // unchecked.
  const bool attends = c.depth > 0 && (c.time_transformer_depth > 0 || c.freq_transformer_depth > 0);
  if (attends) {
    if (c.heads < 1) reject("\"heads\" phải dương, nhận " + std::to_string(c.heads));
    if (c.dim_head < 1) reject("\"dim_head\" phải dương, nhận " + std::to_string(c.dim_head));
    // The rotary embedding takes its width as a 32-bit value.
    if (c.dim_head > std::numeric_limits<int32_t>::max())
      reject("\"dim_head\" " + std::to_string(c.dim_head) + " vượt 2147483647");
    // RoPE turns features in pairs, so an odd width would leave one over; PoPE gives each feature
    // its own angle and takes either parity.
    if (!c.use_pope.value_or(false) && c.dim_head % 2 != 0) {
      reject("\"dim_head\" phải chẵn cho RoPE, nhận " + std::to_string(c.dim_head));
    }
  }
}

}  // namespace

RoformerConfig decodeRoformerConfig(const std::string& json) {
  ConfigReader r("roformer_config.json", json);
  RoformerConfig c;
  c.dim = r.integer("dim");
  c.depth = r.integer("depth");
  c.heads = r.integer("heads");
  c.dim_head = r.integer("dim_head");
  c.stereo = r.flag("stereo");
  c.freqs_per_bands = r.integers("freqs_per_bands");
  c.mask_estimator_depth = r.integer("mask_estimator_depth");
  c.time_transformer_depth = r.integer("time_transformer_depth");
  c.freq_transformer_depth = r.integer("freq_transformer_depth");
  c.use_pope = r.optionalFlag("use_pope");
  c.compute_dtype = r.optionalText("compute_dtype");
  c.num_stems = r.optionalInteger("num_stems");
  return c;
}

Roformer::Roformer(const std::filesystem::path& dir)
    : Roformer(decodeRoformerConfig(readWholeFile(dir / "roformer_config.json")),
               loadWeights(dir / "roformer.safetensors")) {}

Roformer::Roformer(RoformerConfig config, const mx::ArrayMap& stored) : cfg(std::move(config)) {
  validate(cfg);
  // Only the exact text "float16" selects half precision; an absent key or other text gives
  // float32.
  dtype = cfg.compute_dtype && *cfg.compute_dtype == "float16" ? mx::float16 : mx::float32;

  std::vector<mx::array> converted;
  converted.reserve(stored.size());
  for (const auto& [name, a] : stored) {
    mx::array c = mx::astype(a, dtype);
    // Two-axis weights are turned from [out, in] to [in, out] so that layers can write matmul(x,
    // W); one-axis norm gains keep their shape.
    if (name.ends_with(".weight") && c.ndim() == 2) c = mx::transpose(c);
    w.insert_or_assign(name, c);
    converted.push_back(c);
  }
  mx::eval(converted);

  // Each listed frequency takes 2 floats per channel. In stereo, bands {2, 3} give per = 4,
  // splitPoints {8} and rowSize 20.
  const int64_t per = 2 * (cfg.stereo ? 2 : 1);
  int64_t offset = 0;
  for (size_t i = 0; i < cfg.freqs_per_bands.size(); ++i) {
    if (i > 0) splitPoints.push_back(offset);
    offset += cfg.freqs_per_bands[i] * per;
  }
  rowSize = offset;
}

const mx::array& Roformer::p(const std::string& name) const { return lookupWeight(w, name); }

const std::function<mx::array(const mx::array&)>& Roformer::compiled() {
  if (!compiled_) {
    // The lambda captures this, so the model must stay at its address once the function is built.
    mx::CompiledFunction traced = mx::compile([this](const std::vector<mx::array>& in) {
      return std::vector<mx::array>{mx::astype(forward(mx::astype(in[0], dtype)), mx::float32)};
    });
    compiled_ = [traced](const mx::array& x) { return traced({x})[0]; };
  }
  return *compiled_;
}

// Scales each last-axis vector to length sqrt(size of gain), then applies the gain: with gains of
// 1, (3, 0, 4, 0) has norm 5 and becomes (1.2, 0, 1.6, 0). The arithmetic is in float32 even for a
// float16 model, since squaring 256 already overflows half precision. The floor keeps an all-zero
// vector at zero instead of 0 / 0.
mx::array Roformer::l2norm(const mx::array& x, const std::string& gain) const {
  const mx::array g = mx::astype(p(gain), mx::float32);
  const mx::array xf = mx::astype(x, mx::float32);
  const mx::array n = mx::sqrt(mx::sum(mx::square(xf), -1, true));
  const float floor = std::bit_cast<float>(uint32_t{0x2B8CBCCC});  // 1e-12
  const mx::array y = xf / mx::maximum(n, mx::array(floor));
  const float c = std::sqrt(static_cast<float>(g.shape(0)));
  return mx::astype(y * (mx::array(c) * g), dtype);
}

mx::array Roformer::forward(const mx::array& x) const {
  // B batch, T frames, nb bands, D width, S stems, E estimator depth.
  const int64_t B = x.shape(0), T = x.shape(1), D = cfg.dim, S = stems();
  const int64_t nb = static_cast<int64_t>(cfg.freqs_per_bands.size());
  const int64_t E = cfg.mask_estimator_depth;

  std::vector<mx::array> bands =
      nb == 1 ? std::vector<mx::array>{x} : mx::split(x, mx::Shape(splitPoints), -1);
  std::vector<mx::array> features;
  features.reserve(nb);
  for (int64_t i = 0; i < nb; ++i) {
    const std::string b = "band_split.to_features_" + std::to_string(i);
    features.push_back(mx::matmul(l2norm(bands[i], b + ".norm.weight"), p(b + ".linear.weight")) +
                       p(b + ".linear.bias"));
  }
  mx::array h = mx::stack(features, -2);  // [B, T, nb, D]

  for (int64_t n = 0; n < cfg.depth; ++n) {
    const std::string layer = "layers_" + std::to_string(n);
    // Each band becomes its own sequence over the frames: 1 batch, 100 frames and 60 bands give 60
    // sequences of 100 tokens. The second transpose regroups them as 100 sequences of 60, one per
    // frame.
    h = mx::reshape(mx::transpose(h, {0, 2, 1, 3}), {B * nb, T, D});
    h = transformer(h, layer + ".time_transformer", cfg.time_transformer_depth);
    h = mx::reshape(h, {B, nb, T, D});
    h = mx::reshape(mx::transpose(h, {0, 2, 1, 3}), {B * T, nb, D});
    h = transformer(h, layer + ".freq_transformer", cfg.freq_transformer_depth);
    h = mx::reshape(h, {B, T, nb, D});
  }
  h = l2norm(h, "final_norm.weight");

  std::vector<mx::array> parts = mx::split(h, static_cast<int>(nb), -2);
  std::vector<mx::array> stemOutputs;
  for (int64_t s = 0; s < S; ++s) {
    std::vector<mx::array> masks;
    masks.reserve(nb);
    for (int64_t i = 0; i < nb; ++i) {
      const std::string est = "mask_estimators_" + std::to_string(s) + ".to_freqs_" + std::to_string(i);
      mx::array y = mx::squeeze(parts[i], -2);
      for (int64_t j = 0; j < E; ++j) {
        // Weighted layers sit at even indices, with tanh between them: E = 2 reads layers 0 and 2,
        // and the last one gets no tanh.
        const std::string l = est + ".layers." + std::to_string(2 * j);
        y = mx::matmul(y, p(l + ".weight")) + p(l + ".bias");
        if (j < E - 1) y = mx::tanh(y);
      }
      // The last layer is twice as wide as the band's mask: the first half holds values, the
      // second gates them through a sigmoid.
      std::vector<mx::array> halves = mx::split(y, 2, -1);
      masks.push_back(halves[0] * mx::sigmoid(halves[1]));
    }
    stemOutputs.push_back(mx::concatenate(masks, -1));
  }
  // Stems are joined on the batch axis, so the row-major values hold all frames of stem 0 before
  // those of stem 1.
  return S == 1 ? stemOutputs[0] : mx::concatenate(stemOutputs, 0);
}

mx::array Roformer::transformer(mx::array x, const std::string& prefix, int64_t depth) const {
  for (int64_t i = 0; i < depth; ++i) {
    const std::string layer = prefix + ".layers_" + std::to_string(i);
    x = attention(x, layer) + x;
    x = feedForward(x, layer) + x;
  }
  return x;
}

mx::array Roformer::attention(const mx::array& x, const std::string& P) const {
  // Bp sequences, N positions, H heads of width Dh.
  const int64_t Bp = x.shape(0), N = x.shape(1), H = cfg.heads, Dh = cfg.dim_head;
  const mx::array xn = l2norm(x, P + ".attn.norm.weight");
  mx::array qkv = mx::matmul(xn, p(P + ".attn.to_qkv.weight"));
  // The projection yields 3 × H × Dh values per token; the transpose brings the q/k/v axis to the
  // front, as [3, Bp, H, N, Dh].
  qkv = mx::transpose(mx::reshape(qkv, {Bp, N, 3, H, Dh}), {2, 0, 3, 1, 4});
  const mx::array q = mx::take(qkv, 0, 0), k = mx::take(qkv, 1, 0), v = mx::take(qkv, 2, 0);
  const float scale = 1.0f / std::sqrt(static_cast<float>(Dh));

  mx::array o = mx::zeros({0});
  if (!usePope()) {
    const mx::array rq = mx::fast::rope(q, static_cast<int>(Dh), true, 10000.0f, 1.0f, 0);
    const mx::array rk = mx::fast::rope(k, static_cast<int>(Dh), true, 10000.0f, 1.0f, 0);
    o = mx::fast::scaled_dot_product_attention(rq, rk, v, scale);
  } else {
    // Each q and k feature becomes a magnitude, ln(1 + e^x), at an angle, stored as cosine and
    // sine parts. A feature's share of the dot product is then both magnitudes times the cosine of
    // the angle difference, which depends on the distance between positions and the head's bias.
    // Angles stay in float32, as large positions would lose precision in half.
    const mx::array pos = mx::arange(0.0, static_cast<double>(N), 1.0, mx::float32);
    const mx::array inv = mx::astype(p(P + ".attn.pope.inv_freqs"), mx::float32);
    const mx::array fq = mx::expand_dims(pos, 1) * mx::expand_dims(inv, 0);  // [N, Dh]
    const float lo = std::bit_cast<float>(uint32_t{0xC0C90FDA});            // just above -2π
    const mx::array bias = mx::clip(mx::astype(p(P + ".attn.pope.bias"), mx::float32),
                                    mx::array(lo), mx::array(0.0f));
    const mx::array fk = mx::expand_dims(fq, 0) + mx::expand_dims(bias, 1);  // [H, N, Dh]
    const mx::array zero = mx::astype(mx::array(0.0f), dtype);
    const mx::array sq = mx::logaddexp(q, zero), sk = mx::logaddexp(k, zero);
    auto polar = [&](const mx::array& mag, const mx::array& angle) {
      mx::array c = mag * mx::astype(mx::cos(angle), dtype);
      mx::array s = mag * mx::astype(mx::sin(angle), dtype);
      return mx::reshape(mx::stack({c, s}, -1), {Bp, H, N, 2 * Dh});
    };
    const mx::array Q = polar(sq, fq), K = polar(sk, fk);
    // Q and K are 2 × Dh wide after polar, so v is padded with Dh zeros to match; the slice below
    // drops those columns, which stay zero.
    const mx::array V = mx::pad(v, {{0, 0}, {0, 0}, {0, 0}, {0, Dh}});
    o = mx::fast::scaled_dot_product_attention(Q, K, V, scale);
    o = mx::slice_axis(o, -1, 0, Dh);
  }

  mx::array g = mx::sigmoid(mx::matmul(xn, p(P + ".attn.to_gates.weight")) + p(P + ".attn.to_gates.bias"));
  g = mx::expand_dims(mx::transpose(g, {0, 2, 1}), -1);  // [Bp, H, N, 1]
  // Heads move next to their width before the reshape; otherwise it would mix positions with
  // heads.
  o = mx::reshape(mx::transpose(o * g, {0, 2, 1, 3}), {Bp, N, H * Dh});
  return mx::matmul(o, p(P + ".attn.to_out.layers.0.weight"));
}

mx::array Roformer::feedForward(const mx::array& x, const std::string& P) const {
  const mx::array xn = l2norm(x, P + ".ff.net.layers.0.weight");
  // Only indices 0, 1 and 4 are read: the norm gain, then the linear layers before and after the
  // GELU.
  mx::array y = mx::matmul(xn, p(P + ".ff.net.layers.1.weight")) + p(P + ".ff.net.layers.1.bias");
  y = gelu(y);
  return mx::matmul(y, p(P + ".ff.net.layers.4.weight")) + p(P + ".ff.net.layers.4.bias");
}

}  // namespace vora
