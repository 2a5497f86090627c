/*
 * Loads one model, then answers requests in a loop until input ends. runRunner settles the units
 * and the model folder, takes the first input and output of the model description, and works out
 * the input's shape, strides and count once, before the readiness line. Each turn of the loop
 * reads a count and that many floats, wraps the bytes as an array, predicts, and hands the result
 * to replyWithOutput. Failed checks go to fail(), which does not return, so later code relies on
 * them having passed.
 */
#include "runner/runner.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/coreml/file_manager.h"
#include "platform/coreml/ml_error.h"
#include "platform/coreml/ml_model.h"
#include "runner/compute_unit_word.h"
#include "runner/limits.h"
#include "runner/output_reply.h"
#include "stream/fail.h"
#include "stream/protocol.h"

namespace vora::runner {
namespace {

namespace fs = std::filesystem;
using namespace coreml;

constexpr std::string_view kUsage = "dùng: vora-coreml <model.mlpackage|.mlmodelc> [gpu|cpu|all]";

// A path as the platform's file URLs see it: trailing separators do not hide the extension.
fs::path withoutTrailingSeparators(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // "m.mlpackage/" is "m.mlpackage" by now; with the slash, extension() would be empty and the
  // package would be taken for a compiled folder.
  return fs::path(text);
}

// The folder to load: the source itself, or for a package its sibling cache, compiled into
// place when missing. A move that fails leaves this run with the compiler's own result.
fs::path compiledModelFor(const fs::path& source) {
  if (source.extension() != ".mlpackage") return source;
  fs::path cache = source;
  cache.replace_extension(".mlmodelc");
  // Existence alone decides: the cache is not compared with the package, so a changed package is
  // compiled again only after its cache is removed.
  if (fileExistsAtPath(cache)) return cache;
  fs::path temporary;
  try {
    temporary = MLModel::compileModel(source);
  } catch (const MLError& e) {
    fail("biên dịch model lỗi: " + e.description());
  }
  try {
    moveItem(temporary, cache);
    return cache;
  } catch (const FileError&) {
    return temporary;
  }
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

}  // namespace

void runRunner(const std::vector<std::string>& args) {
  // args[0] is the program name, so two entries mean a model path was given.
  if (args.size() < 2) fail(kUsage);
  const std::string word = args.size() > 2 ? args[2] : std::string(kDefaultComputeUnitWord);
  const auto units = computeUnitWord(word);
  if (!units) fail("compute unit không hợp lệ: " + word + " (gpu | cpu | all)");

  const fs::path source = withoutTrailingSeparators(args[1]);
  const fs::path compiled = compiledModelFor(source);
  std::unique_ptr<MLModel> model;
  try {
    model = std::make_unique<MLModel>(compiled, MLModelConfiguration{units->units});
  } catch (const MLError& e) {
    fail("mở model lỗi: " + e.description());
  }

  const MLModelDescription& desc = model->modelDescription();
  // The begin() lookups and the constraint dereference below depend on this check.
  if (desc.inputDescriptionsByName.empty() || desc.outputDescriptionsByName.empty() ||
      !desc.inputDescriptionsByName.begin()->second.multiArrayConstraint) {
    fail("model phải có đầu vào / đầu ra dạng MLMultiArray");
  }
  const std::string inputName = desc.inputDescriptionsByName.begin()->first;
  const std::string outputName = desc.outputDescriptionsByName.begin()->first;
  const std::vector<int64_t> inShape = desc.inputDescriptionsByName.begin()->second.multiArrayConstraint->shape;
  int64_t inCount = 1;
  for (int64_t d : inShape) {
    if (__builtin_mul_overflow(inCount, d, &inCount)) fail(kCountBeyond64Bits);
  }

  const std::vector<int64_t> inStrides = coreml::rowMajorStrides(inShape);

  log("vora-coreml: " + args[1] + " vào " + inputName + shapeText(inShape) + " ra " + outputName +
      ", " + std::string(units->label));
  // Comes after the model is loaded and its description checked, so a start-up failure is reported
  // without a readiness line before it.
  writeReadinessLine();

  while (true) {
    const auto n = readRequestCount();
    if (!n) endProcess(0);
    // Compared before the values are read, so a wrong count never leads to a read or an allocation
    // of its size.
    if (static_cast<int64_t>(*n) != inCount) {
      fail("đầu vào " + std::to_string(*n) + " phần tử, model cần " + std::to_string(inCount));
    }
    auto read = readExact(4 * static_cast<int64_t>(*n));
    // Input ending here is a failure, unlike an end before a count, because a request was already
    // begun.
    if (!read) fail("stdin đóng giữa chừng");
    // The request's own bytes become the input's storage: no zero-filled array, no extra copy.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(*read));

    std::shared_ptr<MLFeatureProvider> result;
    try {
      // The array points into the vector, so the shared pointer goes along with the raw address to
      // tie the storage to its owner.
      auto input = std::make_shared<MLMultiArray>(bytes->data(), inShape, MLMultiArrayDataType::float32,
                                                  inStrides, bytes);
      MLDictionaryFeatureProvider provider({{inputName, MLFeatureValue::featureValueWithMultiArray(input)}});
      result = model->prediction(provider);
    } catch (const MLError& e) {
      fail("chạy model lỗi: " + e.description());
    }
    const auto output = result->featureValueForName(outputName);
    if (!output || !output->multiArrayValue()) fail("model không trả " + outputName);
    replyWithOutput(*output->multiArrayValue());
  }
}

}  // namespace vora::runner
