/*
 * Runs small TorchScript programs through the whole model path: a package is written to a
 * temporary folder, compiled into a directory beside it, loaded with a choice of compute units,
 * and asked for predictions. The helpers at the top build arrays, join compile and load, and turn
 * a thrown `MLError` into text that can be searched. The tests then take the stages in turn,
 * covering refusals at compile, load and predict time, array layouts and element types, and
 * failure rules tied to compute units. The last two tests leave models aside and check array
 * strides and half-precision conversion directly.
 */
#include "platform/coreml/ml_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>

#include "platform/coreml/float16.h"
#include "platform/coreml/ml_error.h"
#include "platform/coreml/ml_shaped_array.h"
#include "support/coreml_package.h"
#include "support/temp_folder.h"

namespace coreml {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using vora::test::TempFolder;

// Copies the floats straight into the array's storage, which relies on a new array being
// contiguous and row-major. The shape must have room for `values.size()` elements, since nothing
// here checks it; for example {2, 3} takes the six values of `iota(6)`.
std::shared_ptr<MLMultiArray> arrayOf(const std::vector<int64_t>& shape, const std::vector<float>& values) {
  auto a = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::float32);
  std::memcpy(a->dataPointer(), values.data(), values.size() * sizeof(float));
  return a;
}

// Counts up by one from `start`, so `iota(6)` is 0, 1, 2, 3, 4, 5.
std::vector<float> iota(size_t n, float start = 0) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// Leaves the compiled directory on disk next to the package, so the package should sit in a
// `TempFolder` that outlives the model's use. Errors from either step pass through to the caller.
std::unique_ptr<MLModel> compileAndLoad(const fs::path& package,
                                        MLComputeUnits units = MLComputeUnits::cpuAndGPU) {
  const fs::path compiled = MLModel::compileModel(package);
  return std::make_unique<MLModel>(compiled, MLModelConfiguration{units});
}

// Feeds a single named input and picks one output by name. A model's refusal leaves here as
// `MLError`, while an absent output raises `std::runtime_error`, which `errorOf` does not catch,
// so a misspelt output name cannot pass for an expected model error.
std::shared_ptr<MLMultiArray> predictOne(const MLModel& model, const std::string& input,
                                         std::shared_ptr<MLMultiArray> value, const std::string& output) {
  MLDictionaryFeatureProvider provider({{input, MLFeatureValue::featureValueWithMultiArray(value)}});
  auto result = model.prediction(provider);
  auto feature = result->featureValueForName(output);
  if (!feature) throw std::runtime_error("no output " + output);
  return feature->multiArrayValue();
}

// Only `MLError` becomes text; any other exception escapes and fails the test. The fallback text
// matches none of the expected fragments, so a call that wrongly succeeds shows up as a failed
// search that prints "(no error)".
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const MLError& e) {
    return e.description();
  }
  return "(no error)";
}

TEST(MLModelCompile, CompiledModelSitsBesideThePackageAndAnswersWithTheDeclaredDescription) {
  TempFolder dir;
  // The inputs are listed as b, a, gain, the order of `forward`'s parameters, and not
  // alphabetically. The description map below is sorted by name, so the two orders differ and a
  // model that passed its arguments in map order would compute something else.
  const json manifest = {
      {"inputs", {vora::test::multiArrayFeature("b", {2, 3}), vora::test::multiArrayFeature("a", {3}, "float16"),
                  json{{"name", "gain"}, {"type", "double"}}}},
      {"outputs", {vora::test::multiArrayFeature("sum", {2, 3})}}};
  vora::test::writeModelPackage(dir / "m.mlpackage", manifest,
                                "def forward(self, b, a, gain: float):\n"
                                "    return (b + a.float()) * gain\n");
  const fs::path compiled = MLModel::compileModel(dir / "m.mlpackage");
  EXPECT_EQ(compiled.parent_path(), dir.path());
  EXPECT_EQ(compiled.extension(), ".mlmodelc");
  // The leading dot keeps the compiled directory out of ordinary listings of the folder it shares
  // with the package.
  EXPECT_EQ(compiled.filename().string().front(), '.');
  // The package itself is untouched.
  EXPECT_EQ(vora::test::listTree(dir / "m.mlpackage"), (std::vector<std::string>{"manifest.json", "program.ts"}));

  MLModel model(compiled, MLModelConfiguration{MLComputeUnits::cpuOnly});
  EXPECT_EQ(model.configuration().computeUnits, MLComputeUnits::cpuOnly);
  const auto& inputs = model.modelDescription().inputDescriptionsByName;
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs.begin()->first, "a");
  EXPECT_EQ(inputs.at("a").multiArrayConstraint->shape, (std::vector<int64_t>{3}));
  // Compares the raw number and not the enumerator, so renumbering the enum fails here even while
  // code that uses the names still agrees with itself.
  EXPECT_EQ(static_cast<int>(inputs.at("a").multiArrayConstraint->dataType), 65552);
  EXPECT_EQ(inputs.at("gain").type, MLFeatureType::float64);
  // A plain number has no shape or element type, so its description carries no array constraint.
  EXPECT_FALSE(inputs.at("gain").multiArrayConstraint.has_value());
  EXPECT_EQ(model.modelDescription().outputDescriptionsByName.at("sum").multiArrayConstraint->shape,
            (std::vector<int64_t>{2, 3}));

  // float32 values are converted to the float16 input the model declares.
  MLDictionaryFeatureProvider provider({{"b", MLFeatureValue::featureValueWithMultiArray(arrayOf({2, 3}, iota(6)))},
                                        {"a", MLFeatureValue::featureValueWithMultiArray(arrayOf({3}, {0.5f, 1, 2}))},
                                        {"gain", MLFeatureValue::featureValueWithDouble(2.0)}});
  auto result = model.prediction(provider);
  EXPECT_EQ(result->featureNames(), (std::set<std::string>{"sum"}));
  auto sum = result->featureValueForName("sum")->multiArrayValue();
  ASSERT_TRUE(sum);
  // `a` is broadcast over both rows of `b`. The first row gives (0 + 0.5) * 2 = 1, (1 + 1) * 2 = 4
  // and (2 + 2) * 2 = 8; the second gives (3 + 0.5) * 2 = 7, then 10 and 14.
  EXPECT_EQ(MLShapedArray<float>(*sum).scalars(), (std::vector<float>{1, 4, 8, 7, 10, 14}));
  // The result holds outputs only; asking it for an input name yields nothing and does not throw.
  EXPECT_FALSE(result->featureValueForName("b").has_value());
}

// Each case spoils one part of an otherwise usable package, so the message found belongs to that
// fault. The manifest and the program are written as raw text because some of them must be
// malformed.
TEST(MLModelCompile, RefusesBrokenPackagesAndLeavesNothingBehind) {
  const std::string identity = "def forward(self, x):\n    return x\n";
  // Declares one input and one output. The "wrong arity" case pairs it with a `forward` that takes
  // two arguments, which is a mismatch between two files that are each valid alone.
  const json good = {{"inputs", {vora::test::multiArrayFeature("x", {2})}},
                     {"outputs", {vora::test::multiArrayFeature("y", {2})}}};
  struct Case {
    const char* name;
    std::string manifest;  // empty: no manifest file
    std::string program;   // empty: no program file
    const char* expected;  // part of the description
  };
  const std::vector<Case> cases = {
      {"no manifest", "", identity, "has no manifest.json"},
      {"not JSON", "{inputs", identity, "not valid JSON"},
      {"inputs missing", R"({"outputs": []})", identity, "\"inputs\" must be a list"},
      {"unknown data type", R"({"inputs": [{"name": "x", "shape": [2], "dataType": "int8"}], "outputs": []})", identity,
       "unknown dataType \"int8\""},
      {"negative dimension", R"({"inputs": [{"name": "x", "shape": [-1], "dataType": "float32"}], "outputs": []})",
       identity, "at least 0"},
      {"name twice",
       R"({"inputs": [{"name": "x", "shape": [2], "dataType": "float32"}, {"name": "x", "shape": [2], "dataType": "float32"}], "outputs": []})",
       identity, "appears twice"},
      {"bad failure stage", R"({"inputs": [], "outputs": [], "failures": [{"stage": "compile"}]})", identity,
       "unknown failure stage"},
      {"no program", good.dump(), "", "has no program.ts"},
      {"program does not compile", good.dump(), "def forward(self, x):\n    return x +\n", "does not compile"},
      {"wrong arity", good.dump(), "def forward(self, x, y):\n    return x\n", "forward takes 2 inputs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case keeps one case's files out of the next one's listing.
    TempFolder dir;
    const fs::path package = dir / "m.mlpackage";
    fs::create_directories(package);
    if (!c.manifest.empty()) std::ofstream(package / "manifest.json") << c.manifest;
    if (!c.program.empty()) std::ofstream(package / "program.ts") << c.program;
    // The listing is taken after the broken package is written and covers the parent folder too,
    // because compiled output goes beside the package. A half-written directory left by a failed
    // compile would therefore show as a difference.
    const auto before = vora::test::listTree(dir.path());
    const std::string error = errorOf([&] { MLModel::compileModel(package); });
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    // Descriptions must fit on one line, even when the cause is a script compiler error that may
    // itself span several lines.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(vora::test::listTree(dir.path()), before);
  }
  TempFolder dir;
  EXPECT_NE(errorOf([&] { MLModel::compileModel(dir / "absent.mlpackage"); }).find("not found"), std::string::npos);
}

// The broken directories are made by hand from a properly compiled model. Each gets as far as the
// check it is meant to fail: the manifest copied from the good model lets `noprogram` and `broken`
// pass the manifest step and stop at the program.
TEST(MLModelLoad, RefusesMissingEmptyAndBrokenCompiledModels) {
  TempFolder dir;
  vora::test::writeSimplePackage(dir / "m.mlpackage", "x", "y", {2}, "x");
  const fs::path compiled = MLModel::compileModel(dir / "m.mlpackage");
  fs::create_directories(dir / "empty.mlmodelc");
  fs::create_directories(dir / "broken.mlmodelc");
  fs::copy_file(compiled / "manifest.json", dir / "broken.mlmodelc" / "manifest.json");
  std::ofstream(dir / "broken.mlmodelc" / "model.pt") << "not a program";
  fs::create_directories(dir / "noprogram.mlmodelc");
  fs::copy_file(compiled / "manifest.json", dir / "noprogram.mlmodelc" / "manifest.json");

  const std::vector<std::pair<fs::path, std::string>> cases = {
      {dir / "absent.mlmodelc", "compiled model not found"},
      {dir / "empty.mlmodelc", "compiled model has no manifest.json"},
      {dir / "noprogram.mlmodelc", "compiled model has no model.pt"},
      {dir / "broken.mlmodelc", "compiled model cannot be loaded"},
      {dir / "m.mlpackage", "compiled model has no model.pt"},  // a package is not a compiled model
  };
  // The package case has a valid manifest.json but holds program.ts where a compiled model holds
  // model.pt, so it is refused at the program step and not at the manifest.
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path.string());
    // Only the constructor is under test; the temporary model would be destroyed at once if
    // loading succeeded.
    const std::string error = errorOf([&] { MLModel(path, MLModelConfiguration{}); });
    EXPECT_NE(error.find(expected), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST(MLModelPredict, OutputsKeepTheProgramsLayoutAndElementType) {
  struct Case {
    const char* body;
    MLMultiArrayDataType type;
    std::vector<int64_t> shape;
    // Counted in elements, not bytes. The transposed case keeps {1, 3}, a view of the original
    // storage and not a repacked copy. The concatenation makes rows of six, and its slice keeps
    // that row stride of 6 while showing three columns: 0 1 2 0 1 2 becomes 1 2 0.
    std::vector<int64_t> strides;
    std::vector<float> logical;  // row-major values
  };
  // Input x = [[0, 1, 2], [3, 4, 5]].
  const std::vector<Case> cases = {
      {"x * 2.0", MLMultiArrayDataType::float32, {2, 3}, {3, 1}, {0, 2, 4, 6, 8, 10}},
      {"x.t()", MLMultiArrayDataType::float32, {3, 2}, {1, 3}, {0, 3, 1, 4, 2, 5}},
      {"torch.cat([x, x], 1)[:, 1:4]", MLMultiArrayDataType::float32, {2, 3}, {6, 1}, {1, 2, 0, 4, 5, 3}},
      {"(x / 4.0).half()", MLMultiArrayDataType::float16, {2, 3}, {3, 1}, {0, 0.25, 0.5, 0.75, 1, 1.25}},
      {"x.double() - 1.0", MLMultiArrayDataType::float64, {2, 3}, {3, 1}, {-1, 0, 1, 2, 3, 4}},
      {"x.int() * 3", MLMultiArrayDataType::int32, {2, 3}, {3, 1}, {0, 3, 6, 9, 12, 15}},
      {"x.sum()", MLMultiArrayDataType::float32, {}, {}, {15}},
  };
  TempFolder dir;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.body);
    // The index gives each case its own package path, so no case can pick up another one's files.
    std::string name = "m";
    name += std::to_string(i);
    name += ".mlpackage";
    const fs::path package = dir / name;
    // The same {2, 3} is passed for every case, although `x.t()` yields {3, 2} and `x.sum()` a
    // value with no axes. The output array reports the shape the program really produced.
    vora::test::writeSimplePackage(package, "x", "y", {2, 3}, c.body);
    auto model = compileAndLoad(package);
    auto out = predictOne(*model, "x", arrayOf({2, 3}, iota(6)), "y");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->dataType(), c.type);
    EXPECT_EQ(out->shape(), c.shape);
    EXPECT_EQ(out->strides(), c.strides);
    // An empty shape counts as one element, which is why the sum case expects a single value, 15.
    EXPECT_EQ(out->count(), static_cast<int64_t>(c.logical.size()));
    // Reads through the strides into row-major floats, so views and packed arrays can be compared
    // alike. Exact equality works because the expected values are all representable in the types
    // involved.
    EXPECT_EQ(MLShapedArray<float>(*out).scalars(), c.logical);
  }
}

// The program returns a tuple whose items are matched to the declared outputs by position: the
// array goes to "z" and the number to "n". With x = [1, 2] that is [2, 3] and 3.
TEST(MLModelPredict, NumberOutputsAndSeveralOutputs) {
  TempFolder dir;
  const json manifest = {{"inputs", {vora::test::multiArrayFeature("x", {2})}},
                         {"outputs", {vora::test::multiArrayFeature("z", {2}), json{{"name", "n"}, {"type", "double"}}}}};
  vora::test::writeModelPackage(dir / "m.mlpackage", manifest,
                                "def forward(self, x):\n    return (x + 1.0, float(x.sum()))\n");
  auto model = compileAndLoad(dir / "m.mlpackage");
  MLDictionaryFeatureProvider provider({{"x", MLFeatureValue::featureValueWithMultiArray(arrayOf({2}, {1, 2}))}});
  auto result = model->prediction(provider);
  auto n = result->featureValueForName("n");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->type(), MLFeatureType::float64);
  // Asking a number for its array gives an empty pointer and not an error, so callers must check
  // before they dereference.
  EXPECT_FALSE(n->multiArrayValue());
  EXPECT_EQ(n->doubleValue(), 3.0);
  EXPECT_EQ(MLShapedArray<float>(*result->featureValueForName("z")->multiArrayValue()).scalars(),
            (std::vector<float>{2, 3}));
}

TEST(MLModelPredict, OptionalInputMayBeLeftOut) {
  TempFolder dir;
  json bias = vora::test::multiArrayFeature("bias", {2});
  // The flag goes together with the `Optional[torch.Tensor]` parameter below: an input left out
  // reaches the program as None, and the script needs a type that admits it.
  bias["optional"] = true;
  const json manifest = {{"inputs", {vora::test::multiArrayFeature("x", {2}), bias}},
                         {"outputs", {vora::test::multiArrayFeature("y", {2})}}};
  vora::test::writeModelPackage(dir / "m.mlpackage", manifest,
                                "def forward(self, x, bias: Optional[torch.Tensor]):\n"
                                "    if bias is None:\n"
                                "        return x\n"
                                "    return x + bias\n");
  auto model = compileAndLoad(dir / "m.mlpackage");
  EXPECT_TRUE(model->modelDescription().inputDescriptionsByName.at("bias").isOptional);
  EXPECT_FALSE(model->modelDescription().inputDescriptionsByName.at("x").isOptional);
  // `predictOne` supplies "x" alone, so the None branch returns it unchanged; the second call
  // gives both inputs and takes the adding branch.
  EXPECT_EQ(MLShapedArray<float>(*predictOne(*model, "x", arrayOf({2}, {1, 2}), "y")).scalars(),
            (std::vector<float>{1, 2}));
  MLDictionaryFeatureProvider both({{"x", MLFeatureValue::featureValueWithMultiArray(arrayOf({2}, {1, 2}))},
                                    {"bias", MLFeatureValue::featureValueWithMultiArray(arrayOf({2}, {10, 20}))}});
  EXPECT_EQ(MLShapedArray<float>(*model->prediction(both)->featureValueForName("y")->multiArrayValue()).scalars(),
            (std::vector<float>{11, 22}));
}

// These packages all compile and load, because their faults only appear once a prediction runs.
// `pair` returns two values for one declared output, `long` yields 64-bit integers, and `raise`
// asks for a view of five elements over six.
TEST(MLModelPredict, RefusesMismatchedInputsAndResults) {
  TempFolder dir;
  vora::test::writeSimplePackage(dir / "id.mlpackage", "x", "y", {2, 3}, "x");
  vora::test::writeSimplePackage(dir / "pair.mlpackage", "x", "y", {2, 3}, "(x, x)");
  vora::test::writeSimplePackage(dir / "long.mlpackage", "x", "y", {2, 3}, "x.long()");
  vora::test::writeSimplePackage(dir / "raise.mlpackage", "x", "y", {2, 3}, "x.view(5)");
  auto id = compileAndLoad(dir / "id.mlpackage");
  auto pair = compileAndLoad(dir / "pair.mlpackage");
  auto asLong = compileAndLoad(dir / "long.mlpackage");
  auto raises = compileAndLoad(dir / "raise.mlpackage");
  const auto six = arrayOf({2, 3}, iota(6));
  // The lambdas hold the models and `six` by reference and run in the loop below, so those locals
  // must stay alive until it ends.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { id->prediction(MLDictionaryFeatureProvider({})); }, "input \"x\" is missing"},
      {[&] { predictOne(*id, "x", arrayOf({3, 2}, iota(6)), "y"); }, "input \"x\" has shape [3, 2], the model expects [2, 3]"},
      {[&] {
         id->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue::featureValueWithDouble(1)}}));
       }, "input \"x\" must be a multi-array"},
      {[&] { predictOne(*pair, "x", six, "y"); }, "returned 2 values for 1 outputs"},
      {[&] { predictOne(*asLong, "x", six, "y"); }, "cannot hold"},
      {[&] { predictOne(*raises, "x", six, "y"); }, "prediction failed: "},
  };
  for (const auto& [f, expected] : cases) {
    const std::string error = errorOf(f);
    EXPECT_NE(error.find(expected), std::string::npos) << error;
    // An exception raised inside the script can carry a traceback of several lines; the
    // description has to reduce it to one.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  // The program works on a copy: the caller's input is unchanged by an in-place program.
  vora::test::writeSimplePackage(dir / "inplace.mlpackage", "x", "y", {2, 3}, "x.mul_(0.0)");
  auto inplace = compileAndLoad(dir / "inplace.mlpackage");
  // The program overwrites its argument with zeros. If it shared storage with `six`, the
  // comparison below would find zeros and not 0 to 5.
  predictOne(*inplace, "x", six, "y");
  EXPECT_EQ(MLShapedArray<float>(*six).scalars(), iota(6));
}

// Every position has its own power of ten, so a value that lands in the wrong place changes the
// result visibly. Element [1][0] must be 4 and gives 4 * 1000 = 4000; if storage order were used
// for the column-major buffer, a 2 would be there.
TEST(MLModelPredict, InputsOfAnyLayoutAndElementTypeReachTheProgramInRowMajorOrder) {
  TempFolder dir;
  // The program exposes the order it sees: y = x * [[1, 10, 100], [1000, 10000, 100000]].
  vora::test::writeSimplePackage(dir / "m.mlpackage", "x", "y", {2, 3},
                                 "x * torch.tensor([[1.0, 10.0, 100.0], [1000.0, 10000.0, 100000.0]])");
  auto model = compileAndLoad(dir / "m.mlpackage");
  const std::vector<float> expected = {1, 20, 300, 4000, 50000, 600000};
  // Storage for [[1, 2, 3], [4, 5, 6]] in several layouts.
  std::vector<float> plain = {1, 2, 3, 4, 5, 6};
  // With strides {4, 1} the second row starts at index 4. The -9 fillers at indices 3 and 7 are
  // outside the array and would spoil the products if they were read.
  std::vector<float> gapped = {1, 2, 3, -9, 4, 5, 6, -9};
  // With strides {1, 2} element [r][c] is at r + 2c, so [1][2] is at index 5, which holds 6.
  std::vector<float> columns = {1, 4, 2, 5, 3, 6};
  std::vector<double> wide = {1, 2, 3, 4, 5, 6};
  std::vector<uint16_t> half = {0x3C00, 0x4000, 0x4200, 0x4400, 0x4500, 0x4600};  // 1 … 6
  struct Case {
    const char* name;
    void* data;
    MLMultiArrayDataType type;
    std::vector<int64_t> strides;
  };
  const std::vector<Case> cases = {
      {"row-major float32", plain.data(), MLMultiArrayDataType::float32, {3, 1}},
      {"rows with gaps", gapped.data(), MLMultiArrayDataType::float32, {4, 1}},
      {"column-major", columns.data(), MLMultiArrayDataType::float32, {1, 2}},
      {"float64", wide.data(), MLMultiArrayDataType::float64, {3, 1}},
      {"float16", half.data(), MLMultiArrayDataType::float16, {3, 1}},
  };
  for (const Case& c : cases) {
    // The shape is the same for every buffer; the strides and the element type alone tell how to
    // read it. The pointer carries no type, so a wrong `type` would misread the bytes without any
    // complaint from the language.
    auto input = std::make_shared<MLMultiArray>(c.data, std::vector<int64_t>{2, 3}, c.type, c.strides, nullptr);
    EXPECT_EQ(MLShapedArray<float>(*predictOne(*model, "x", input, "y")).scalars(), expected) << c.name;
  }
  // A length-1 axis may carry any stride in a row-major array.
  vora::test::writeSimplePackage(dir / "col.mlpackage", "x", "y", {3, 1}, "x * 2.0");
  auto column = compileAndLoad(dir / "col.mlpackage");
  // The second axis has length 1, so its index is always 0 and the stride of 7 never moves the
  // position. Elements 0, 1 and 2 of `plain` are read and doubled to 2, 4, 6.
  auto input = std::make_shared<MLMultiArray>(plain.data(), std::vector<int64_t>{3, 1},
                                              MLMultiArrayDataType::float32, std::vector<int64_t>{1, 7}, nullptr);
  EXPECT_EQ(MLShapedArray<float>(*predictOne(*column, "x", input, "y")).scalars(), (std::vector<float>{2, 4, 6}));
}

// The package is compiled once and loaded under four settings. Its rules name compute units by
// number, so the same compiled model fails at load for one setting, at prediction for two others,
// and works for the one that no rule lists.
TEST(MLModelFailureRules, SelectedByComputeUnits) {
  TempFolder dir;
  vora::test::writeSimplePackage(
      dir / "m.mlpackage", "x", "y", {2}, "x",
      json{{{"stage", "load"}, {"units", {0}}},
           {{"stage", "predict"}, {"units", {3}}, {"description", "the unit set has gone"}},
           {{"stage", "predict"}, {"units", {2}}}});
  const fs::path compiled = MLModel::compileModel(dir / "m.mlpackage");
  // The load rule does not stop the compile step above; it acts when the model is constructed.
  EXPECT_EQ(errorOf([&] { MLModel(compiled, MLModelConfiguration{MLComputeUnits::cpuOnly}); }),
            "model cannot be loaded on compute units 0");
  MLModel ne(compiled, MLModelConfiguration{MLComputeUnits::cpuAndNeuralEngine});
  MLModel all(compiled, MLModelConfiguration{MLComputeUnits::all});
  MLModel gpu(compiled, MLModelConfiguration{MLComputeUnits::cpuAndGPU});
  for (int round = 0; round < 2; ++round) {  // rules without indices hold for every prediction
    // A rule's own description replaces the whole message. The rule for units 2 has none, so the
    // next check expects generated text that names the units.
    EXPECT_EQ(errorOf([&] { predictOne(ne, "x", arrayOf({2}, {1, 2}), "y"); }), "the unit set has gone");
    EXPECT_NE(errorOf([&] { predictOne(all, "x", arrayOf({2}, {1, 2}), "y"); }).find(" failed on compute units 2"),
              std::string::npos);
    EXPECT_EQ(MLShapedArray<float>(*predictOne(gpu, "x", arrayOf({2}, {1, 2}), "y")).scalars(),
              (std::vector<float>{1, 2}));
  }
}

TEST(MultiArray, ContiguousStorageAndConversionByStrides) {
  MLMultiArray a({2, 3, 4}, MLMultiArrayDataType::float16);
  // Each stride is the product of the lengths after it: 3 * 4 = 12, then 4, then 1.
  EXPECT_EQ(a.strides(), (std::vector<int64_t>{12, 4, 1}));
  EXPECT_EQ(a.count(), 24);
  MLMultiArray scalar({}, MLMultiArrayDataType::float32);
  // A shape with no axes is the empty product, so it holds one element and not none.
  EXPECT_EQ(scalar.count(), 1);
  EXPECT_THROW(MLMultiArray({2, -1}, MLMultiArrayDataType::float32), MLError);
  // Each length is valid alone, but the product is 2^80, beyond 64 bits. It must be detected
  // before multiplication wraps round to a small size and too little storage is allocated.
  EXPECT_THROW(MLMultiArray({int64_t{1} << 40, int64_t{1} << 40}, MLMultiArrayDataType::float32), MLError);

  // A row of 3 doubles inside rows of 5 (gaps), and a broadcast axis (stride 0).
  std::vector<double> storage = {1, 2, 3, -1, -1, 4, 5, 6, -1, -1};
  // With a row stride of 5, element [1][0] is at index 5, which holds 4; the -1 values are never
  // reached.
  MLMultiArray gapped(storage.data(), {2, 3}, MLMultiArrayDataType::float64, {5, 1}, nullptr);
  EXPECT_EQ(MLShapedArray<float>(gapped).scalars(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  std::vector<int32_t> ints = {7, 8};
  // The row index is multiplied by 0, so three logical rows read the same two integers, and a
  // buffer of two elements serves an array of six.
  MLMultiArray broadcast(ints.data(), {3, 2}, MLMultiArrayDataType::int32, {0, 1}, nullptr);
  EXPECT_EQ(MLShapedArray<float>(broadcast).scalars(), (std::vector<float>{7, 8, 7, 8, 7, 8}));
  // One axis with two strides is refused: there must be one stride for each axis.
  EXPECT_THROW(MLMultiArray(ints.data(), {2}, MLMultiArrayDataType::int32, {1, 1}, nullptr), MLError);
}

// The table covers zero, normal values, the largest finite value, subnormals and infinities. For
// 0x3555 the exponent field is 13 and the fraction 341, so the value is (1 + 341/1024) * 2^-2 =
// 0.333251953125. Comparison is exact because a float can hold every half-precision value.
TEST(MultiArray, Float16Conversion) {
  const std::vector<std::pair<uint16_t, float>> cases = {
      {0x0000, 0.0f}, {0x3C00, 1.0f}, {0xC000, -2.0f}, {0x3555, 0.333251953125f},
      {0x7BFF, 65504.0f}, {0x0400, 6.103515625e-05f}, {0x0001, 5.9604644775390625e-08f},
      {0x03FF, 6.0975551605224609375e-05f}, {0x7C00, INFINITY}, {0xFC00, -INFINITY},
  };
  for (const auto& [bits, value] : cases) EXPECT_EQ(float16ToFloat(bits), value) << std::hex << bits;
  // Negative zero compares equal to zero, so only its sign bit can tell them apart.
  EXPECT_TRUE(std::signbit(float16ToFloat(0x8000)));
  // NaN is unequal to itself and could not pass the table's equality check.
  EXPECT_TRUE(std::isnan(float16ToFloat(0x7E00)));
}

}  // namespace
}  // namespace coreml
