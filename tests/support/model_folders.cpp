/*
 * Builds small random weight sets for two model kinds and writes each beside a JSON configuration.
 * The roformerWeights and wav2vecWeights functions derive tensor names and shapes from the
 * configuration, drawing values from a Generator seeded per call. The folder writers store the
 * same configuration as JSON and pass the tensors to writeWeights, which saves them plain or
 * wrapped in a container. Names and shapes must stay in step with the configuration keys, since
 * both describe one network.
 */
#include "support/model_folders.h"

#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "support/container_writer.h"
#include "support/temp_folder.h"

namespace vora::test {
namespace {

// Each call advances the same random state, so a tensor's values depend on the draws made before
// it.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}
  mx::array operator()(const mx::Shape& shape, float scale) {
    // Values are spread evenly from -scale up to, but not including, scale.
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(static_cast<size_t>(mx::count_of(shape)));
    for (float& e : v) e = d(rng_);
    return mx::array(v, shape);
  }

 private:
  std::mt19937 rng_;
};

// Counts two values per frequency, doubled for stereo: a band of 3 frequencies gives 12 in stereo
// and 6 in mono.
int64_t bandSize(const RoformerConfig& c, size_t i) {
  return c.freqs_per_bands[i] * 2 * (c.stereo ? 2 : 1);
}

void writeWeights(const std::filesystem::path& file, const mx::ArrayMap& w, WeightsFile kind) {
  const std::string plain = mx::save_safetensors_to_memory(w);
  // Both kinds hold the same safetensors bytes; the container only wraps them using the test key.
  writeFile(file, kind == WeightsFile::plain ? plain : makeContainer(plain, testKey()));
}

}  // namespace

mx::ArrayMap roformerWeights(const RoformerConfig& c, uint32_t seed) {
  Generator random(seed);
  mx::ArrayMap w;
  // F and hidden are fixed here and not written to the configuration, so they show only in the
  // tensor shapes.
  const int64_t D = c.dim, H = c.heads, Dh = c.dim_head, F = 6, hidden = 5;
  auto put = [&](const std::string& n, const mx::Shape& s, float scale = 0.5f) {
    w.insert_or_assign(n, random(s, scale));
  };
  for (size_t i = 0; i < c.freqs_per_bands.size(); ++i) {
    const std::string b = "band_split.to_features_" + std::to_string(i);
    put(b + ".norm.weight", {bandSize(c, i)});
    put(b + ".linear.weight", {D, bandSize(c, i)});
    put(b + ".linear.bias", {D});
  }
  for (int64_t n = 0; n < c.depth; ++n) {
    for (const char* kind : {"time_transformer", "freq_transformer"}) {
      const int64_t depth = std::string(kind) == "time_transformer" ? c.time_transformer_depth
                                                                     : c.freq_transformer_depth;
      for (int64_t l = 0; l < depth; ++l) {
        const std::string P = "layers_" + std::to_string(n) + "." + kind + ".layers_" + std::to_string(l);
        put(P + ".attn.norm.weight", {D});
        // The first dimension holds queries, keys and values for all heads together: 2 heads of
        // size 8 give 48 rows.
        put(P + ".attn.to_qkv.weight", {3 * H * Dh, D}, 1.0f);
        // An unset option counts as false, and then neither tensor is drawn, which also shifts the
        // values of later tensors.
        if (c.use_pope.value_or(false)) {
          put(P + ".attn.pope.inv_freqs", {Dh}, 1.0f);
          put(P + ".attn.pope.bias", {H, Dh}, 3.0f);
        }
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
  }
  put("final_norm.weight", {D});
  // An unset stem count still produces one mask estimator.
  for (int64_t s = 0; s < c.num_stems.value_or(1); ++s) {
    for (size_t i = 0; i < c.freqs_per_bands.size(); ++i) {
      const std::string e = "mask_estimators_" + std::to_string(s) + ".to_freqs_" + std::to_string(i);
      int64_t in = D;
      for (int64_t j = 0; j < c.mask_estimator_depth; ++j) {
        // The last layer gives two values per band entry and earlier ones give hidden. With depth
        // 2 and a band size of 12, the layers go from D to 5 and from 5 to 24.
        const int64_t out = j == c.mask_estimator_depth - 1 ? 2 * bandSize(c, i) : hidden;
        // Weighted layers take even indices only, so depth 2 yields ".layers.0" and ".layers.2".
        put(e + ".layers." + std::to_string(2 * j) + ".weight", {out, in});
        put(e + ".layers." + std::to_string(2 * j) + ".bias", {out});
        in = out;
      }
    }
  }
  return w;
}

mx::ArrayMap wav2vecWeights(const Wav2VecConfig& c, uint32_t seed, mx::Dtype stored) {
  Generator random(seed);
  mx::ArrayMap w;
  const int64_t C = 2, dim = c.dim, F = 5, V = 3;
  auto put = [&](const std::string& n, const mx::Shape& s, float scale = 0.5f) {
    // Values are drawn first and converted afterwards, so the same seed starts from the same
    // numbers whichever type is stored.
    w.insert_or_assign(n, mx::astype(random(s, scale), stored));
  };
  // The first convolution reads one channel; the later ones read the C channels of the layer
  // before.
  int64_t in = 1;
  for (size_t i = 0; i < c.fe_kernels.size(); ++i) {
    const std::string fe = "fe." + std::to_string(i);
    put(fe + ".conv.weight", {C, in, c.fe_kernels[i]}, 1.0f);
    put(fe + ".conv.bias", {C});
    put(fe + ".ln.weight", {C});
    put(fe + ".ln.bias", {C});
    in = C;
  }
  put("post_ln.weight", {C});
  put("post_ln.bias", {C});
  // Linear weights in this set are [in, out], the reverse of the [out, in] matrices in
  // roformerWeights; the bias length matches the second dimension.
  put("proj.weight", {C, dim});
  put("proj.bias", {dim});
  // A grouped convolution sees only its group's channels, so dim 8 with 2 groups gives 4 here; dim
  // must be a multiple of pos_groups.
  put("pos.weight", {dim, dim / c.pos_groups, c.pos_kernel});
  put("pos.bias", {dim});
  for (int64_t l = 0; l < c.layers; ++l) {
    const std::string P = "l" + std::to_string(l);
    for (const char* n : {".sa_ln", ".ffn_ln"}) {
      put(P + n + ".weight", {dim});
      put(P + n + ".bias", {dim});
    }
    for (const char* n : {".q", ".k", ".v", ".o"}) {
      put(P + n + ".weight", {dim, dim}, 1.0f);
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

void writeRoformerFolder(const std::filesystem::path& dir, const RoformerConfig& c, uint32_t seed,
                         WeightsFile kind) {
  nlohmann::json j = {{"dim", c.dim},
                      {"depth", c.depth},
                      {"heads", c.heads},
                      {"dim_head", c.dim_head},
                      {"stereo", c.stereo},
                      {"freqs_per_bands", c.freqs_per_bands},
                      {"mask_estimator_depth", c.mask_estimator_depth},
                      {"time_transformer_depth", c.time_transformer_depth},
                      {"freq_transformer_depth", c.freq_transformer_depth}};
  // Options that are unset leave their key out entirely instead of writing null.
  if (c.use_pope) j["use_pope"] = *c.use_pope;
  if (c.compute_dtype) j["compute_dtype"] = *c.compute_dtype;
  if (c.num_stems) j["num_stems"] = *c.num_stems;
  writeFile(dir / "roformer_config.json", j.dump());
  writeWeights(dir / "roformer.safetensors", roformerWeights(c, seed), kind);
}

void writeWav2VecFolder(const std::filesystem::path& dir, const Wav2VecConfig& c, uint32_t seed,
                        mx::Dtype stored, WeightsFile kind) {
  const nlohmann::json j = {{"dim", c.dim},           {"layers", c.layers},
                            {"heads", c.heads},       {"vocab", c.vocab},
                            {"eps", c.eps},           {"fe_kernels", c.fe_kernels},
                            {"fe_strides", c.fe_strides}, {"pos_kernel", c.pos_kernel},
                            {"pos_groups", c.pos_groups}};
  writeFile(dir / "wav2vec_config.json", j.dump());
  writeWeights(dir / "wav2vec.safetensors", wav2vecWeights(c, seed, stored), kind);
}

}  // namespace vora::test
