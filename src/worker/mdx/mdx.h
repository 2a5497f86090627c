// Mdx: the MDX-Net model of the "mdx" mode. Built once from a model folder; separates requests
// of interleaved stereo audio into one stem. The network runs as one compiled array function
// per chunk (STFT, TFC-TDF U-Net, inverse STFT).
//
// Not thread-safe: construction and every call of separate happen on one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mx/mx.h"
#include "worker/mdx/mdx_config.h"
#include "worker/mdx/mdx_error.h"
#include "worker/mdx/mdx_tables.h"

namespace vora {

// The open CoreML model of an mdx folder. Opaque until the CoreML path exists.
struct MdxCoreMLModel;

class Mdx {
 public:
  // Compute units of the CoreML model, by their raw values.
  static constexpr int kCpuAndGPU = 1;
  static constexpr int kCpuAndNeuralEngine = 3;

  // Reads dir/"mdx_config.json" and, when present, dir/"mdx.safetensors" (plain or in the
  // encrypted container). Throws the file or decoding error of the configuration, an MdxError
  // for a configuration outside the model's limits (naming the value) or for a folder with
  // neither weights nor a CoreML model, and the weight loader's errors unchanged.
  explicit Mdx(const std::filesystem::path& dir);

  // Separates 2N interleaved stereo values into 2N values of the stem. progress receives
  // fractions on the calling thread during the call. Throws mx::error when the array layer
  // fails and MissingWeight when the network needs a weight the folder lacks.
  std::vector<float> separate(const std::vector<float>& x,
                              const std::function<void(double)>& progress);

  MdxConfig cfg;
  std::filesystem::path dir;
  mx::ArrayMap w;  // float32; TDF linear weights held as [in, out]
  int64_t chunk;
  int64_t frames;
  int64_t nBins;
  mx::array window;       // [n_fft] periodic Hann
  mx::array frameIdx;     // [frames × n_fft] int32
  mx::array invEnvelope;  // [chunk]
  mx::array lowCut;       // [1, 1, dim_f, 1]
  std::optional<mx::CompiledFunction> step;      // [2, chunk] -> [2, chunk]
  std::shared_ptr<MdxCoreMLModel> ane;           // absent: the MLX path
  int units = kCpuAndNeuralEngine;
  std::optional<mx::CompiledFunction> toSpec;    // [2, chunk] -> [1, 4, dim_f, frames]
  std::optional<mx::CompiledFunction> fromSpec;  // [1, 4, dim_f, frames] -> [2, chunk]

  // Opens the folder's CoreML model with the given compute units; none when the folder holds
  // no CoreML model.
  static std::shared_ptr<MdxCoreMLModel> openCoreML(const std::filesystem::path& dir, int units);


 private:
  friend struct MdxProbe;  // tests reach the transforms and the network directly

  Mdx(const std::filesystem::path& dir, const MdxConfig& cfg);
  Mdx(const std::filesystem::path& dir, const MdxConfig& cfg, const MdxGeometry& geo);

  // Array expressions only; evaluated by whoever evaluates the compiled function's result.
  mx::array stft(const mx::array& x) const;   // [2, chunk] -> [1, frames, dim_f, 4]
  mx::array istft(const mx::array& y) const;  // [1, frames, dim_f, 4] -> [2, chunk]
  mx::array net(const mx::array& x) const;    // [1, frames, dim_f, 4] -> same shape
  mx::array tfcTdf(const mx::array& x, const std::string& b) const;
  mx::array tdf(const mx::array& x, const std::string& name) const;
  const mx::array& p(const std::string& name) const;
  mx::array unit(const mx::array& y, const std::string& bias, const std::string& norm) const;

  int64_t stride_;  // chunk stride, checked at construction
};

}  // namespace vora
