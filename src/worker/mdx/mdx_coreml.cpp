// The CoreML side of Mdx: opening (the package compiled once into "mdx.mlmodelc"), one
// prediction with its one-time retry on CPU and GPU, and reading floats out of multi-arrays.
#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/coreml/file_manager.h"
#include "platform/coreml/ml_shaped_array.h"
#include "stream/protocol.h"
#include "worker/mdx/error_text.h"
#include "worker/mdx/mdx.h"
#include "worker/mdx/mdx_coreml_model.h"

namespace vora {

std::shared_ptr<MdxCoreMLModel> Mdx::openCoreML(const std::filesystem::path& dir, int units) {
  const std::filesystem::path package = dir / "mdx.mlpackage";
  const std::filesystem::path compiled = dir / "mdx.mlmodelc";
  if (!coreml::fileExistsAtPath(compiled)) {
    if (!coreml::fileExistsAtPath(package)) return nullptr;
    const std::filesystem::path temporary = coreml::MLModel::compileModel(package);
    try {
      coreml::moveItem(temporary, compiled);
    } catch (...) {
      // The result is not used after a failed move; it sits in the model folder, so remove it.
      std::error_code ec;
      std::filesystem::remove_all(temporary, ec);
      throw;
    }
  }
  return std::make_shared<MdxCoreMLModel>(
      compiled, coreml::MLModelConfiguration{static_cast<coreml::MLComputeUnits>(units)});
}

std::vector<float> Mdx::predict(const std::vector<float>& x) {
  if (!ane) throw MdxError("chưa mở được Core ML");
  const int64_t expected = 4 * cfg.dim_f * cfg.dim_t;
  // The copy below fills inBuf from x; a spectrum of another size would over- or under-run it.
  if (static_cast<int64_t>(x.size()) != expected) {
    throw MdxError("đầu vào Core ML có " + std::to_string(x.size()) + " giá trị, cần " +
                   std::to_string(expected));
  }
  std::exception_ptr error;
  try {
    if (!inBuf) {
      inBuf = std::make_shared<coreml::MLMultiArray>(std::vector<int64_t>{1, 4, cfg.dim_f, cfg.dim_t},
                                                    coreml::MLMultiArrayDataType::float32);
    }
    std::memcpy(inBuf->dataPointer(), x.data(), x.size() * sizeof(float));
    coreml::MLDictionaryFeatureProvider provider(
        {{"spec", coreml::MLFeatureValue::featureValueWithMultiArray(inBuf)}});
    const auto result = ane->model.prediction(provider);
    const auto out = result->featureValueForName("out");
    if (!out || !out->multiArrayValue()) throw MdxError("Core ML không trả đầu ra \"out\"");
    return scalars(*out->multiArrayValue(), static_cast<int64_t>(x.size()));
  } catch (...) {
    error = std::current_exception();
  }
  if (units != kCpuAndNeuralEngine) std::rethrow_exception(error);
  std::shared_ptr<MdxCoreMLModel> reopened;
  try {
    reopened = openCoreML(dir, kCpuAndGPU);
  } catch (...) {
    std::rethrow_exception(error);  // the reopening's own error is dropped
  }
  if (!reopened) std::rethrow_exception(error);
  log("Neural Engine lỗi (" + errorText(error) + "), chạy Core ML trên GPU");
  ane = reopened;
  units = kCpuAndGPU;
  return predict(x);  // with CPU and GPU there is no further retry
}

std::vector<float> Mdx::scalars(const coreml::MLMultiArray& m, int64_t count) {
  if (m.dataType() == coreml::MLMultiArrayDataType::float32 && m.isRowMajor()) {
    const int64_t n = std::min(count, m.count());
    if (n <= 0) return {};
    const float* data = static_cast<const float*>(m.dataPointer());
    return std::vector<float>(data, data + n);
  }
  return coreml::MLShapedArray<float>(m).scalars();
}

void Mdx::log(const std::string& message) { vora::log("vora-mlx: " + message); }

}  // namespace vora
