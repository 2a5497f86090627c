// Wav2Vec2: the encoder of the "wav2vec" mode. A mono waveform goes in, per-frame logits over
// the output vocabulary come out: a float32 convolutional feature encoder, a projection, a
// grouped positional convolution, pre-norm transformer layers in the compute type, a final
// norm and a float32 output projection.
//
// Built once per process and used from one thread (the worker's main thread).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mx/mx.h"

namespace vora {

// "wav2vec_config.json"; every key required.
struct Wav2VecConfig {
  int64_t dim = 0;
  int64_t layers = 0;
  int64_t heads = 0;
  int64_t vocab = 0;  // reported only; the output width comes from "final.weight"
  float eps = 0;
  std::vector<int64_t> fe_kernels;  // only its length (the encoder's layer count) is used
  std::vector<int64_t> fe_strides;
  int64_t pos_kernel = 0;
  int64_t pos_groups = 0;
};

// Throws ConfigDecodingError (worker/config_json.h).
Wav2VecConfig decodeWav2VecConfig(const std::string& json);

// A configuration or weight file the model cannot run (thrown at construction), or an input
// too short for the feature encoder (thrown by forward).
class Wav2VecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The compute type of the transformer part: float32 when VORA_W2V_FP32 is exactly "1",
// else float32 for float32 "l0.q.weight" and float16 for any other stored type.
// `env` is the variable's value (nullopt when unset); `stored` the type of "l0.q.weight"
// (nullopt when the file lacks it, which is an error unless env is "1").
mx::Dtype chooseWav2VecDtype(const std::optional<std::string>& env, std::optional<mx::Dtype> stored);

class Wav2Vec2 {
 public:
  // Reads dir/"wav2vec_config.json" and dir/"wav2vec.safetensors" (through loadWeights); the
  // compute type follows VORA_W2V_FP32 and the stored weights. Throws the file, decoding and
  // weight-loading errors unchanged, or Wav2VecError.
  explicit Wav2Vec2(const std::filesystem::path& dir);
  // From a decoded configuration, a weight table as stored, and the VORA_W2V_FP32 value.
  Wav2Vec2(Wav2VecConfig cfg, const mx::ArrayMap& stored, const std::optional<std::string>& fp32Env);

  // N float32 samples [N] -> float32 logits [T, V]. Throws MissingWeight for a tensor the file
  // lacks, Wav2VecError for an input too short for the feature encoder, and mx::error
  // when the weights do not fit the configuration.
  mx::array forward(const mx::array& x) const;

  const mx::array& p(const std::string& name) const;

  Wav2VecConfig cfg;
  mx::ArrayMap w;
  mx::Dtype dtype = mx::float32;
};

}  // namespace vora
