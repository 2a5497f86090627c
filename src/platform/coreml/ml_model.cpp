// The stand-in's backend: a package's program is TorchScript source; compiling defines it as a
// module method, freezes the module and saves it; loading reads it back; a prediction calls it.
#include "platform/coreml/ml_model.h"

#include <torch/script.h>
#include <torch/csrc/jit/api/module.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "platform/coreml/manifest.h"
#include "platform/coreml/ml_error.h"
#include "platform/json_reading.h"
#include "platform/regular_file.h"

namespace coreml {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kProgram = "program.ts";
constexpr const char* kCompiledProgram = "model.pt";

// Nothing of the backend may reach stderr (a sparse result, for one, warns there).
class SilentWarnings : public c10::WarningHandler {
 public:
  void process(const c10::SourceLocation&, const std::string&, const bool) override {}
};

void silenceBackendWarnings() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The backend is given a bare pointer, so the handler has static storage and outlives the call
    // that installs it.
    static SilentWarnings silent;
    c10::Warning::set_warning_handler(&silent);
  });
}

// Every prediction in the process, on any model, takes the next index.
std::atomic<int64_t> predictionCounter{0};

// The backend's errors carry a backtrace after their first line, and some begin with blank
// lines: the first line that says something, or a plain word when none does.
std::string firstLine(const std::string& text) {
  std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "no reason given";
  auto end = text.find('\n', start);
  // For "\n  bad op \r\nframe", start is 3 and end is the second newline, so the cut gives "bad op
  // \r" and the loop below trims it to "bad op".
  std::string line = end == std::string::npos ? text.substr(start) : text.substr(start, end - start);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

// Used in error texts: {1, 3} gives "[1, 3]" and an empty shape gives "[]".
std::string shapeText(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

torch::Dtype torchType(MLMultiArrayDataType t) {
  switch (t) {
    case MLMultiArrayDataType::float16: return torch::kHalf;
    case MLMultiArrayDataType::float32: return torch::kFloat;
    case MLMultiArrayDataType::float64: return torch::kDouble;
    case MLMultiArrayDataType::int32: return torch::kInt;
  }
  return torch::kFloat;
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes before the state is tested, so one check covers a failed
  // open, a short write and a disk that fills up at the end.
  out.close();
  if (!out) throw MLError("cannot write " + path.string());
}

}  // namespace

fs::path MLModel::compileModel(const fs::path& at) {
  silenceBackendWarnings();
  std::error_code ec;
  // With an error code the test returns false instead of throwing for a path that cannot be
  // examined, so that case ends in the same MLError.
  if (!fs::is_directory(at, ec)) throw MLError("model package not found: " + at.string());
  Manifest manifest = readManifest(at, "model package");
  std::string source;
  try {
    source = vora::readRegularFile(at / kProgram, vora::kJsonFileLimit);
  } catch (const vora::FileReadError& e) {
    if (e.code() == ENOENT) throw MLError("model package has no " + std::string(kProgram) + ": " + at.string());
    throw MLError("model package cannot be read: " + std::string(e.what()));
  }

  torch::jit::Module frozen;
  try {
    torch::jit::Module module("__torch__.VoraModel");
    module.define(source);
    auto forward = module.find_method("forward");
    if (!forward) throw MLError(std::string(kProgram) + " defines no forward method");
    // The schema counts self as an argument: forward(self, a, b) has three and matches a manifest
    // with two inputs. Prediction passes its arguments by position, so a difference is refused
    // here.
    const size_t arguments = forward->function().getSchema().arguments().size();
    if (arguments != manifest.inputs.size() + 1) {
      throw MLError(std::string(kProgram) + ": forward takes " + std::to_string(arguments - 1) +
                    " inputs, the manifest declares " + std::to_string(manifest.inputs.size()));
    }
    // Freezing accepts only a module in evaluation mode, so this must come first.
    module.eval();
    frozen = torch::jit::freeze(module);
  } catch (const MLError&) {
    // MLError is itself a std::exception; without this handler the next one would wrap its text in
    // "does not compile".
    throw;
  } catch (const std::exception& e) {
    throw MLError(std::string(kProgram) + " does not compile: " + firstLine(e.what()));
  }

  // A bare name such as "m.mlpackage" has an empty parent path; the folder is then made in the
  // current directory.
  const fs::path parent = at.parent_path().empty() ? fs::path(".") : at.parent_path();
  std::string pattern = (parent / ("." + at.filename().string() + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place with a unique suffix and creates the folder, so it needs the
  // string's own writable buffer, and pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw MLError("cannot make a folder for the compiled model beside " + at.string() + ": " +
                  std::generic_category().message(errno));
  }
  const fs::path work(pattern);
  // The compiled model is named like one, so that whoever keeps it where it was left sees it so.
  const fs::path out = work.string() + ".mlmodelc";
  try {
    writeFile(work / kManifest, manifest.text);
    frozen.save((work / kCompiledProgram).string());
    // Both files are complete before the rename, so the .mlmodelc name never shows a half-written
    // model.
    fs::rename(work, out);
  } catch (const std::exception& e) {
    // The error code keeps a failed cleanup from throwing and hiding the error that led here.
    fs::remove_all(work, ec);
    // An MLError from writeFile keeps its own text; errors from saving or renaming get the prefix
    // below.
    if (const auto* ml = dynamic_cast<const MLError*>(&e)) throw *ml;
    throw MLError("cannot write the compiled model: " + firstLine(e.what()));
  }
  return out;
}

// Keeps the backend's types out of the public header. Prediction is const but has to lock the
// mutex and run the module, hence the two mutable members. The other members are set while loading
// and only read afterwards, so they need no lock.
struct MLModel::Impl {
  MLModelConfiguration configuration;
  MLModelDescription description;
  Manifest manifest;
  mutable torch::jit::Module module;
  mutable std::mutex mutex;
};

MLModel::MLModel(const fs::path& contentsOf, const MLModelConfiguration& configuration)
    : impl_(std::make_unique<Impl>()) {
  silenceBackendWarnings();
  std::error_code ec;
  if (!fs::is_directory(contentsOf, ec)) throw MLError("compiled model not found: " + contentsOf.string());
  impl_->configuration = configuration;
  impl_->manifest = readManifest(contentsOf, "compiled model");
  const fs::path program = contentsOf / kCompiledProgram;
  if (!fs::is_regular_file(program, ec)) {
    throw MLError("compiled model has no " + std::string(kCompiledProgram) + ": " + contentsOf.string());
  }
  try {
    impl_->module = torch::jit::load(program.string());
  } catch (const std::exception& e) {
    throw MLError("compiled model cannot be loaded: " + firstLine(e.what()));
  }
  // Load rules are tested after the program has been read, so a broken model reports its own error
  // rather than a rule's. The first matching rule decides: one with units [2] fails a load with
  // MLComputeUnits::all, whose raw value is 2.
  for (const auto& rule : impl_->manifest.failures) {
    if (rule.atLoad && rule.coversUnits(configuration.computeUnits)) {
      throw MLError(!rule.description.empty()
                        ? rule.description
                        : "model cannot be loaded on compute units " +
                              std::to_string(static_cast<int>(configuration.computeUnits)));
    }
  }
  // These maps are ordered by name and serve callers; prediction keeps using the manifest's lists,
  // whose order is that of the program's arguments and results.
  for (const auto& d : impl_->manifest.inputs) impl_->description.inputDescriptionsByName[d.name] = d;
  for (const auto& d : impl_->manifest.outputs) impl_->description.outputDescriptionsByName[d.name] = d;
}

// Defined here because destroying the unique_ptr needs the complete Impl.
MLModel::~MLModel() = default;

const MLModelDescription& MLModel::modelDescription() const { return impl_->description; }
const MLModelConfiguration& MLModel::configuration() const { return impl_->configuration; }

namespace {

// Turns one multi-array value into a tensor of the declared type that shares no memory with the
// caller. The description must carry a constraint, which is dereferenced unchecked; prediction
// calls this only for features that are not float64.
torch::Tensor inputTensor(const MLFeatureDescription& d, const MLFeatureValue& value) {
  const auto& array = value.multiArrayValue();
  // A value can be of the multi-array kind and still hold a null pointer, so both are tested.
  if (value.type() != MLFeatureType::multiArray || !array) {
    throw MLError("input \"" + d.name + "\" must be a multi-array");
  }
  const auto& expected = d.multiArrayConstraint->shape;
  if (array->shape() != expected) {
    throw MLError("input \"" + d.name + "\" has shape " + shapeText(array->shape()) +
                  ", the model expects " + shapeText(expected));
  }
  // A copy, so that a program cannot write into the caller's array.
  const torch::Dtype declared = torchType(d.multiArrayConstraint->dataType);
  // The block copy needs equal types and elements without gaps. A float32 array of shape {2, 3} is
  // then copied as 6 * 4 = 24 bytes.
  if (array->dataType() == d.multiArrayConstraint->dataType && array->isRowMajor()) {
    // One plain copy: the backend's general copy would start its thread pool for every request.
    torch::Tensor copy = torch::empty(array->shape(), torch::TensorOptions().dtype(declared));
    std::memcpy(copy.data_ptr(), array->dataPointer(),
                static_cast<size_t>(array->count()) * static_cast<size_t>(elementSize(array->dataType())));
    return copy;
  }
  auto view = torch::from_blob(array->dataPointer(), array->shape(), array->strides(),
                               torch::TensorOptions().dtype(torchType(array->dataType())));
  // The view only borrows the array's memory. The last argument forces a copy even when the type
  // already matches; without it the tensor could alias the caller's storage.
  return view.to(declared, false, true);
}

MLFeatureValue outputValue(const MLFeatureDescription& d, const c10::IValue& v) {
  if (v.isDouble()) return MLFeatureValue::featureValueWithDouble(v.toDouble());
  // Integers up to 2^53 in magnitude stay exact as doubles.
  if (v.isInt()) return MLFeatureValue::featureValueWithDouble(static_cast<double>(v.toInt()));
  if (!v.isTensor()) throw MLError("output \"" + d.name + "\" is neither a tensor nor a number");
  // The tensor is put on the heap so that it can be the array's owner: the output wraps the
  // program's storage without a copy, and the storage lives as long as the array.
  auto t = std::make_shared<torch::Tensor>(v.toTensor());
  // Whoever reads the output walks its storage by shape and strides: it must be a dense tensor
  // in memory (not sparse, not an opaque layout, not a shape without storage).
  if (t->layout() != torch::kStrided || !t->device().is_cpu() || !t->has_storage() ||
      (t->numel() > 0 && t->data_ptr() == nullptr)) {
    throw MLError("output \"" + d.name + "\" is not a dense tensor in memory");
  }
  MLMultiArrayDataType type;
  // Other element types are refused, not converted; a 64-bit integer tensor, as argmax returns,
  // ends in the error.
  switch (t->scalar_type()) {
    case torch::kFloat: type = MLMultiArrayDataType::float32; break;
    case torch::kHalf: type = MLMultiArrayDataType::float16; break;
    case torch::kDouble: type = MLMultiArrayDataType::float64; break;
    case torch::kInt: type = MLMultiArrayDataType::int32; break;
    default:
      throw MLError("output \"" + d.name + "\" has element type " +
                    std::string(c10::toString(t->scalar_type())) + ", which a multi-array cannot hold");
  }
  std::vector<int64_t> shape(t->sizes().begin(), t->sizes().end());
  std::vector<int64_t> strides(t->strides().begin(), t->strides().end());
  void* data = t->data_ptr();
  return MLFeatureValue::featureValueWithMultiArray(
      std::make_shared<MLMultiArray>(data, std::move(shape), type, std::move(strides), t));
}

}  // namespace

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& from) const {
  // The index is taken before any check, so a call that fails still uses one up. A rule with
  // predictions [1] hits the second call in the process.
  const int64_t index = predictionCounter.fetch_add(1);
  const Impl& m = *impl_;
  for (const auto& rule : m.manifest.failures) {
    if (!rule.atLoad && rule.coversUnits(m.configuration.computeUnits) && rule.coversPrediction(index)) {
      throw MLError(!rule.description.empty()
                        ? rule.description
                        : "prediction " + std::to_string(index) + " failed on compute units " +
                              std::to_string(static_cast<int>(m.configuration.computeUnits)));
    }
  }
  // Held until the return, so the provider's lookups also run under it; a provider must not start
  // a prediction on this same model. Each model has its own mutex, so different models can run
  // side by side.
  std::lock_guard<std::mutex> lock(m.mutex);
  // Turns off gradient tracking on this thread until the function returns.
  c10::InferenceMode inference;
  std::vector<c10::IValue> arguments;
  try {
    for (const auto& d : m.manifest.inputs) {
      auto value = from.featureValueForName(d.name);
      if (!value) {
        if (!d.isOptional) throw MLError("input \"" + d.name + "\" is missing");
        // The empty value holds the position: for inputs a, b and c with b left out, the program
        // gets (a, None, c).
        arguments.emplace_back();  // None for the program
        continue;
      }
      if (d.type == MLFeatureType::float64) {
        if (value->type() != MLFeatureType::float64) throw MLError("input \"" + d.name + "\" must be a double");
        arguments.emplace_back(value->doubleValue());
      } else {
        arguments.emplace_back(inputTensor(d, *value));
      }
    }
  } catch (const MLError&) {
    throw;
  } catch (const std::exception& e) {
    throw MLError("cannot read the inputs: " + firstLine(e.what()));
  }
  c10::IValue result;
  try {
    // The module supplies self, so only the manifest's inputs are passed.
    result = m.module.forward(std::move(arguments));
  } catch (const std::exception& e) {
    throw MLError("prediction failed: " + firstLine(e.what()));
  }
  std::vector<c10::IValue> values;
  // Only a tuple is spread into several outputs. A list counts as one value, which outputValue
  // then refuses.
  if (result.isTuple()) {
    values = result.toTupleRef().elements().vec();
  } else {
    values.push_back(result);
  }
  // The loop below indexes both lists with one counter, so their lengths must agree.
  if (values.size() != m.manifest.outputs.size()) {
    throw MLError("the program returned " + std::to_string(values.size()) + " values for " +
                  std::to_string(m.manifest.outputs.size()) + " outputs");
  }
  std::map<std::string, MLFeatureValue> outputs;
  try {
    for (size_t i = 0; i < values.size(); ++i) {
      // emplace would drop the second of two equal names, so this relies on output names being
      // unique.
      outputs.emplace(m.manifest.outputs[i].name, outputValue(m.manifest.outputs[i], values[i]));
    }
  } catch (const MLError&) {
    throw;
  } catch (const std::exception& e) {
    throw MLError("cannot read the outputs: " + firstLine(e.what()));
  }
  return std::make_shared<MLDictionaryFeatureProvider>(std::move(outputs));
}

}  // namespace coreml
