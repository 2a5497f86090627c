// Roformer: the band-split transformer of the "roformer" mode. Each request is T frame rows of
// `rowSize` spectrogram values prepared by the parent; the model cuts every row at the band
// boundaries, attends along time within a band and along frequency within a frame, and returns
// one mask row per frame and stem.
//
// Built once per process and used from one thread (the worker's main thread).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mx/mx.h"

namespace vora {

// "roformer_config.json". Optional keys hold nullopt when absent or null.
struct RoformerConfig {
  int64_t dim = 0;        // D: width of band features and tokens
  int64_t depth = 0;      // (time, frequency) transformer pairs
  int64_t heads = 0;      // H
  int64_t dim_head = 0;   // Dh
  bool stereo = false;    // two audio channels per band value
  std::vector<int64_t> freqs_per_bands;
  int64_t mask_estimator_depth = 0;  // E
  int64_t time_transformer_depth = 0;
  int64_t freq_transformer_depth = 0;
  std::optional<bool> use_pope;
  std::optional<std::string> compute_dtype;
  std::optional<int64_t> num_stems;
};

// Decodes the configuration text strictly (required keys present and of their JSON kind).
// Throws ConfigDecodingError (worker/config_json.h).
RoformerConfig decodeRoformerConfig(const std::string& json);

// A configuration the network cannot run (negative depths, no stem, empty heads, an odd head
// width for the rotary pairing). Thrown at construction.
class RoformerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Roformer {
 public:
  // Reads dir/"roformer_config.json" and dir/"roformer.safetensors" (through loadWeights).
  // Throws the file, decoding and weight-loading errors unchanged, or RoformerError.
  explicit Roformer(const std::filesystem::path& dir);
  // Builds the model from a decoded configuration and a weight table as stored in the file.
  Roformer(RoformerConfig cfg, const mx::ArrayMap& stored);

  RoformerConfig cfg;
  int64_t rowSize = 0;                // floats per frame row: the sum of the band sizes
  mx::Dtype dtype = mx::float32;      // compute type
  mx::ArrayMap w;                     // converted: compute type, two-axis ".weight" as [in, out]
  std::vector<int64_t> splitPoints;   // row offsets where band 1, 2, ... begin

  // The inference function x [1, T, rowSize] float32 -> float32 [S·1, T, M], built on the first
  // call and kept. Throws MissingWeight (worker/model_weights.h) for a tensor the file lacks,
  // and mx::error when the weights do not fit the configuration.
  const std::function<mx::array(const mx::array&)>& compiled();

  mx::array forward(const mx::array& x) const;  // [B, T, rowSize] in dtype
  const mx::array& p(const std::string& name) const;

  int64_t stems() const { return cfg.num_stems.value_or(1); }
  bool usePope() const { return cfg.use_pope.value_or(false); }

 private:
  mx::array transformer(mx::array x, const std::string& prefix, int64_t depth) const;
  mx::array attention(const mx::array& x, const std::string& prefix) const;
  mx::array feedForward(const mx::array& x, const std::string& prefix) const;
  mx::array l2norm(const mx::array& x, const std::string& gain) const;

  std::optional<std::function<mx::array(const mx::array&)>> compiled_;
};

}  // namespace vora
