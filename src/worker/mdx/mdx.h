// Mdx: the MDX-Net model of the "mdx" mode. Built once from a model folder; separates requests
// of interleaved stereo audio into one stem. Two paths: the MLX path runs each chunk through one
// compiled array function (STFT, TFC-TDF U-Net, inverse STFT); the CoreML path, used while a
// CoreML model is open (`ane`), runs the transforms as compiled array functions and the network
// as a CoreML model, with the MLX path as its fallback.
//
// Threads: construction and every call of separate happen on one thread. During a separation
// on the CoreML path, predict runs on the call's own prediction queue; the two threads hand
// over `ane`, `units` and `inBuf` through a semaphore only (see coreml_separation.cpp).
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mx/mx.h"
#include "platform/coreml/ml_multi_array.h"
#include "worker/mdx/mdx_config.h"
#include "worker/mdx/mdx_error.h"
#include "worker/mdx/mdx_tables.h"

namespace vora {

// The open CoreML model of an mdx folder (worker/mdx/mdx_coreml_model.h).
struct MdxCoreMLModel;
class ChunkedSeparation;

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
  // fractions on the calling thread during the call. On the CoreML path a prediction that still
  // fails after predict's own retry either redoes the whole request on the MLX path (weights
  // loaded: a notice on standard error, and `ane` is cleared for good) or is thrown unchanged
  // (no weights). Also throws MdxError when the network output does not hold 4 × dim_f × dim_t
  // values, mx::error when the array layer fails and MissingWeight when the network needs a
  // weight the folder lacks.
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
  // Input of predict, float32 [1, 4, dim_f, dim_t]: made at the first prediction, then reused
  // (also after the model is reopened).
  std::shared_ptr<coreml::MLMultiArray> inBuf;

  // Opens the folder's CoreML model with the given compute units (raw values): dir/"mdx.mlmodelc"
  // whenever anything exists at that path (its age is not compared with the package's), else
  // dir/"mdx.mlpackage" compiled once and moved to dir/"mdx.mlmodelc" (after a failed move the
  // compiled result is removed, not loaded); none when neither exists. Throws the compile, move
  // and load errors unchanged (coreml::MLError, coreml::FileError). Any thread.
  static std::shared_ptr<MdxCoreMLModel> openCoreML(const std::filesystem::path& dir, int units);

  // The floats of a multi-array: a contiguous float32 array gives its first min(count, size)
  // values; any other array (other element type, gaps or other strides) gives all of its values
  // converted, in row-major order of its shape. Throws nothing of its own.
  static std::vector<float> scalars(const coreml::MLMultiArray& m, int64_t count);

  // Writes "vora-mlx: " + message + "\n" to standard error in one write; any thread.
  static void log(const std::string& message);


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

  // One chunk's spectrum (4 × dim_f × dim_t values, row-major CoreML spectrum layout) through
  // the CoreML model; returns the values of its output "out". A failure while the units are CPU
  // and Neural Engine reopens the model on CPU and GPU, writes the notice and predicts once
  // more; CPU and GPU then stay. Throws MdxError ("chưa mở được Core ML" without a model, a
  // wrong input size, no output "out") or the CoreML error, after that retry. Runs on the
  // prediction queue of a separation, one call at a time.
  std::vector<float> predict(const std::vector<float>& x);

  // The pipelined CoreML path over every chunk of job. Returns the failure of a prediction
  // (after predict's own retry), none when every chunk was added. Other errors are thrown; no
  // prediction is in flight when it returns or throws.
  std::exception_ptr separateCoreML(ChunkedSeparation& job, const std::function<void(double)>& progress);

  int64_t stride_;  // chunk stride, checked at construction
};

}  // namespace vora
