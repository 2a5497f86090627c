// The MDX-Net CoreML path: opening and caching the compiled model, predictions with the Neural
// Engine retry, reading outputs of any layout, the pipelined separation and its fallback to the
// MLX path.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/coreml/ml_multi_array.h"
#include "support/child_process.h"
#include "support/coreml_package.h"
#include "support/float_block.h"
#include "support/mdx_folder.h"
#include "support/scoped_env.h"
#include "support/stderr_capture.h"
#include "support/temp_folder.h"
#include "worker/mdx/chunked_separation.h"
#include "worker/mdx/mdx.h"

namespace vora {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace vora::test;

// Repeatable signal of 2 × N floats: a sine plus a small ramp of period 7, at most 0.56 in size. N
// = 0 gives an empty vector.
std::vector<float> stereo(int64_t N) {
  std::vector<float> x(static_cast<size_t>(2 * N));
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = 0.5f * std::sin(0.37f * static_cast<float>(i)) + 0.01f * static_cast<float>(i % 7);
  }
  return x;
}

// The MLX path of m's chunking with the network replaced by `network` on the CoreML spectrum
// layout: what the CoreML path must give for a package computing the same function.
std::vector<float> withSpectrumNetwork(Mdx& m, const std::vector<float>& x,
                                       const std::function<mx::array(const mx::array&)>& network) {
  // Must truncate the same way as the model's own stride: with chunk 28 and overlap 0.25 this is
  // 21. Another value would cut the signal elsewhere, and the exact comparisons made with this
  // result would fail.
  const auto s = static_cast<int64_t>((1.0f - m.cfg.overlap) * static_cast<float>(m.chunk));
  ChunkedSeparation job(x, m.chunk, m.cfg.n_fft, s);
  return separateChunks(
      job,
      [&](const std::vector<float>& in) {
        // The chunk is viewed as two rows of m.chunk samples, turned into a spectrum, passed
        // through the replacement function and turned back. Using the model's own transforms means
        // the network is the only thing that differs.
        mx::array spec = (*m.toSpec)({mx::array(in.data(), {2, m.chunk}, mx::float32)})[0];
        return (*m.fromSpec)({network(spec)})[0].to_float_vector();
      },
      [](double) {});
}

// Reference for packages whose body is just "spec". It still goes through both transforms and the
// overlapping chunks, so it need not equal x bit for bit.
std::vector<float> identityResult(Mdx& m, const std::vector<float>& x) {
  return withSpectrumNetwork(m, x, [](const mx::array& s) { return s; });
}

struct Outcome {
  std::vector<float> y;
  std::vector<double> progress;
  std::string err;    // standard error during the call
  std::string error;  // the text of the error thrown, empty when none
};

// Runs one request and records what it did. An exception is caught inside the capture, so the
// notices printed before it are kept; y then stays empty, while progress holds whatever was
// reported up to the throw.
Outcome separate(Mdx& m, const std::vector<float>& x) {
  Outcome r;
  r.err = captureStderr([&] {
    try {
      r.y = m.separate(x, [&](double f) { r.progress.push_back(f); });
    } catch (const std::exception& e) {
      r.error = e.what();
    }
  });
  return r;
}

// With the tiny shape (chunk 28, stride 21, useful length 12), 90 frames give K = 6 chunks.
constexpr int64_t kFramesForSixChunks = 90;
// Five reports for six chunks: 5/6 is never reported, and the closing 1.0 follows 4/6 directly.
const std::vector<double> kCoreMLProgress = {1.0 / 6, 2.0 / 6, 3.0 / 6, 4.0 / 6, 1.0};
// The MLX path reports after each of the six chunks, so the last chunk gives 1.0 and the end of
// the request gives 1.0 once more. The different lengths let a test tell which path ran.
const std::vector<double> kMLXProgress = {1.0 / 6, 2.0 / 6, 3.0 / 6, 4.0 / 6, 5.0 / 6, 1.0, 1.0};

TEST(MdxCoreML, PackageCompiledOnceThenTheCompiledModelKeptEvenWhenThePackageChanges) {
  TempFolder dir;
  const MdxShape shape = tinyMdxShape();
  writeMdxConfig(dir.path(), shape);
  writeMdxNetworkPackage(dir.path(), shape, "spec");
  const auto x = stereo(kFramesForSixChunks);

  Mdx first(dir.path());
  ASSERT_TRUE(first.ane);
  EXPECT_EQ(first.units, Mdx::kCpuAndNeuralEngine);
  // The folder has a configuration and a package but no weights file, so the CoreML model alone
  // must be enough to construct an Mdx.
  EXPECT_TRUE(first.w.empty());
  // The compiled model sits beside the package; nothing else is left behind.
  EXPECT_EQ(listTree(dir.path()),
            (std::vector<std::string>{"mdx.mlmodelc", "mdx.mlmodelc/manifest.json", "mdx.mlmodelc/model.pt",
                                      "mdx.mlpackage", "mdx.mlpackage/manifest.json",
                                      "mdx.mlpackage/program.ts", "mdx_config.json"}));
  // Taken before any later construction. The comparison further down then shows that the compiled
  // file was not written again.
  const auto compiledAt = fs::last_write_time(dir / "mdx.mlmodelc" / "model.pt");
  const Outcome r = separate(first, x);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.y, identityResult(first, x));
  EXPECT_EQ(r.progress, kCoreMLProgress);

  // A changed package, even one that no longer compiles: the compiled model stays in use.
  writeMdxNetworkPackage(dir.path(), shape, "spec * 0.0");
  // separate takes a non-const reference, which a temporary cannot bind to. Dereferencing the
  // unique_ptr gives an lvalue that lives until the end of the statement. The package now outputs
  // silence, so an equal y proves that the old compiled model answered.
  EXPECT_EQ(separate(*std::make_unique<Mdx>(dir.path()), x).y, r.y);
  writeFile(dir / "mdx.mlpackage" / "program.ts", "not a program");
  EXPECT_EQ(separate(*std::make_unique<Mdx>(dir.path()), x).y, r.y);
  EXPECT_EQ(fs::last_write_time(dir / "mdx.mlmodelc" / "model.pt"), compiledAt);

  // Only removing the compiled model brings the package in again.
  writeMdxNetworkPackage(dir.path(), shape, "spec * 0.0");
  fs::remove_all(dir / "mdx.mlmodelc");
  Mdx third(dir.path());
  const Outcome zero = separate(third, x);
  ASSERT_EQ(zero.y.size(), x.size());
  // A zero spectrum must come back as exact zeros, which tells the new package from the earlier
  // identity one. ASSERT stops at the first wrong sample instead of printing one failure per
  // sample.
  for (float v : zero.y) ASSERT_EQ(v, 0.0f);
}

// Each case is prepared twice. Without weights, construction must throw the same text as for a
// folder holding neither model, so an unusable CoreML model counts as absent. With weights,
// construction must succeed quietly with ane unset, leaving the MLX network to serve requests.
TEST(MdxCoreML, ModelsThatDoNotOpenAreDroppedAtConstruction) {
  const MdxShape shape = tinyMdxShape();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
  };
  const std::vector<Case> cases = {
      {"empty mdx.mlmodelc", [&](const fs::path& d) {
         writeMdxNetworkPackage(d, shape, "spec");
         // The folder exists, so it is taken as the compiled model even though nothing in it can
         // be opened.
         fs::create_directories(d / "mdx.mlmodelc");
       }},
      {"package that does not compile", [&](const fs::path& d) {
         writeMdxNetworkPackage(d, shape, "spec");
         writeFile(d / "mdx.mlpackage" / "program.ts", "def forward(self, spec):\n    return nope(\n");
       }},
      {"load fails on the Neural Engine", [&](const fs::path& d) {
         // The package compiles here; only opening it with the Neural Engine unit set fails.
         // Construction does not go on to try the GPU, since the case expects no CoreML model at
         // all.
         writeMdxNetworkPackage(d, shape, "spec", json{{{"stage", "load"}, {"units", {3}}}});
       }},
      {"compiled model cannot be moved into place", [&](const fs::path& d) {
         // A dangling link is nothing to the existence test, but the move may not replace it.
         writeMdxNetworkPackage(d, shape, "spec");
         fs::create_symlink(d / "gone", d / "mdx.mlmodelc");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder bare;
    writeMdxConfig(bare.path(), shape);
    c.prepare(bare.path());
    try {
      Mdx m(bare.path());
      ADD_FAILURE() << "built without weights or a CoreML model";
    } catch (const MdxError& e) {
      EXPECT_EQ(e.description, "thư mục không có mdx.mlpackage lẫn mdx.safetensors");
    }

    TempFolder withWeights;
    writeMdxFolder(withWeights.path(), shape, 7);
    c.prepare(withWeights.path());
    // The model is built inside the capture so that the empty string can be checked: giving up on
    // CoreML at construction prints no notice, unlike a failure during a prediction.
    const std::string err = captureStderr([&] {
      Mdx m(withWeights.path());
      EXPECT_FALSE(m.ane);
    });
    EXPECT_EQ(err, "");
    for (const std::string& name : listTree(withWeights.path())) {
      EXPECT_NE(name[0], '.') << "left behind: " << name;  // no compiled result outside the cache
    }
  }
  // An empty compiled-model folder is not replaced by compiling the package.
  TempFolder dir;
  writeMdxFolder(dir.path(), shape, 7);
  writeMdxNetworkPackage(dir.path(), shape, "spec");
  fs::create_directories(dir / "mdx.mlmodelc");
  Mdx m(dir.path());
  // The package beside it is valid and would compile, so a folder that is still empty shows that
  // existence alone decides whether compilation happens.
  EXPECT_TRUE(fs::is_empty(dir / "mdx.mlmodelc"));
}

// The count limits only the direct path. Contiguous float32 is cut to min(count, size), while an
// array needing conversion is returned whole: count 2 still gives six values for the gapped and
// float64 rows. Callers therefore have to check the length of the result themselves.
TEST(MdxCoreML, ScalarsTakeContiguousFloat32DirectlyAndConvertEverythingElse) {
  // A 2 x 3 array of the values 0 … 5 in row-major order, stored in various ways.
  std::vector<float> gapped = {0, 1, 2, -1, 3, 4, 5, -1};  // rows 4 apart
  std::vector<float> transposed = {0, 3, 1, 4, 2, 5};      // column-major
  std::vector<float> plain = {0, 1, 2, 3, 4, 5};
  std::vector<double> wide = {0, 1, 2, 3, 4, 5};
  // Strides are in elements, not bytes: the float64 array uses {3, 1} just like the float32 one.
  // In the gapped buffer, element (1, 0) sits at 1 × 4 = 4 and reads 3; in the column-major one it
  // sits at 1 × 1 = 1 and also reads 3.
  auto wrap = [](void* data, coreml::MLMultiArrayDataType type, std::vector<int64_t> strides) {
    return coreml::MLMultiArray(data, {2, 3}, type, std::move(strides), nullptr);
  };
  using DT = coreml::MLMultiArrayDataType;
  struct Case {
    const char* name;
    coreml::MLMultiArray m;
    int64_t count;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {"contiguous, all", wrap(plain.data(), DT::float32, {3, 1}), 6, {0, 1, 2, 3, 4, 5}},
      {"contiguous, cut to the count", wrap(plain.data(), DT::float32, {3, 1}), 4, {0, 1, 2, 3}},
      {"contiguous, count above the size", wrap(plain.data(), DT::float32, {3, 1}), 9, {0, 1, 2, 3, 4, 5}},
      {"contiguous, count 0", wrap(plain.data(), DT::float32, {3, 1}), 0, {}},
      {"gaps between rows", wrap(gapped.data(), DT::float32, {4, 1}), 2, {0, 1, 2, 3, 4, 5}},
      {"column-major", wrap(transposed.data(), DT::float32, {1, 2}), 6, {0, 1, 2, 3, 4, 5}},
      {"float64", wrap(wide.data(), DT::float64, {3, 1}), 2, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Mdx::scalars(c.m, c.count), c.expected) << c.name;
  }
  coreml::MLMultiArray empty({2, 0}, DT::float32);
  EXPECT_TRUE(Mdx::scalars(empty, 5).empty());
}

TEST(MdxCoreML, OutputsOfEveryLayoutAndTheirSizes) {
  const MdxShape shape = tinyMdxShape();  // spectrum [1, 4, 8, 8]: 256 values
  const auto x = stereo(40);
  struct Case {
    const char* body;
    std::function<mx::array(const mx::array&)> expected;  // empty: the request fails
    std::string error;
  };
  // The concatenation along axis 3 is sliced back to 8 of 16 columns, which leaves gaps between
  // rows. Along axis 0 it yields 512 contiguous float32 values, and the first 256 are taken. The
  // last row has the same shape in half precision, so it is converted whole and its 512 values are
  // refused.
  const std::vector<Case> cases = {
      {"spec.half()", [](const mx::array& s) { return mx::astype(mx::astype(s, mx::float16), mx::float32); }, ""},
      {"torch.cat([spec, spec], 3)[:, :, :, :8] * 3.0", [](const mx::array& s) { return s * 3.0f; }, ""},
      {"torch.cat([spec * 2.0, spec], 0)", [](const mx::array& s) { return s * 2.0f; }, ""},
      {"spec.double() - 1.0", [](const mx::array& s) { return s - 1.0f; }, ""},
      {"spec[:, :2].contiguous()", nullptr, "Core ML trả 128 giá trị, cần 256"},
      {"spec[:, :, :, :4]", nullptr, "Core ML trả 128 giá trị, cần 256"},
      {"torch.cat([spec, spec], 0).half()", nullptr, "Core ML trả 512 giá trị, cần 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TempFolder dir;
    writeMdxConfig(dir.path(), shape);
    writeMdxNetworkPackage(dir.path(), shape, c.body);
    Mdx m(dir.path());
    ASSERT_TRUE(m.ane);
    const Outcome r = separate(m, x);
    // An empty std::function tests false, which marks the rows where the request must fail with
    // c.error.
    if (c.expected) {
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.y, withSpectrumNetwork(m, x, c.expected));
    } else {
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(r.err, "");  // not a prediction failure: no retry, no fallback
    }
  }
}

TEST(MdxCoreML, NeuralEngineFailureRetriedOnceOnGPUForTheRestOfTheProcess) {
  TempFolder dir;
  const MdxShape shape = tinyMdxShape();
  writeMdxConfig(dir.path(), shape);
  // The injected failure is tied to unit set 3, which the Neural Engine model uses, so the first
  // prediction fails there and the same prediction succeeds once the model is reopened on the GPU.
  writeMdxNetworkPackage(dir.path(), shape, "spec * 0.5",
                         json{{{"stage", "predict"}, {"units", {3}}, {"description", "ANE gone"}}});
  const auto x = stereo(kFramesForSixChunks);
  Mdx m(dir.path());
  ASSERT_EQ(m.units, Mdx::kCpuAndNeuralEngine);
  const auto expected = withSpectrumNetwork(m, x, [](const mx::array& s) { return s * 0.5f; });
  Outcome r = separate(m, x);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.err, "vora-mlx: Neural Engine lỗi (ANE gone), chạy Core ML trên GPU\n");
  EXPECT_EQ(r.y, expected);
  // Same reports as an undisturbed run: the failed prediction is repeated in place and the request
  // does not start over.
  EXPECT_EQ(r.progress, kCoreMLProgress);
  EXPECT_EQ(m.units, Mdx::kCpuAndGPU);
  ASSERT_TRUE(m.ane);
  // The second request must print nothing, because this object stays on the GPU units instead of
  // trying the Neural Engine again.
  r = separate(m, x);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.y, expected);
  // The switch is not remembered: a new model starts on the Neural Engine again.
  EXPECT_EQ(Mdx(dir.path()).units, Mdx::kCpuAndNeuralEngine);
}

TEST(MdxCoreML, FailuresThatDropCoreMLWithAndWithoutWeights) {
  const MdxShape shape = tinyMdxShape();
  const auto x = stereo(kFramesForSixChunks);
  // Without a "units" entry the failure applies to any unit set, so both the first try and the GPU
  // retry fail.
  const json everyUnit = json{{{"stage", "predict"}, {"description", "no unit works"}}};
  const json gpuOnly = json{{{"stage", "predict"}, {"units", {1}}, {"description", "GPU gone"}}};
  // Two failures together: predictions fail on the Neural Engine, and loading fails on the GPU
  // units. The retry then never gets a model, so no retry notice is printed and the original
  // error, "ANE gone", is the one reported.
  const json noReopen = json{{{"stage", "predict"}, {"units", {3}}, {"description", "ANE gone"}},
                             {{"stage", "load"}, {"units", {1}}}};
  struct Case {
    const char* name;
    json failures;
    bool gpuEnv;
    std::string output;
    std::string notices;  // before the fallback notice
    std::string error;    // the prediction's error
  };
  const std::vector<Case> cases = {
      {"every unit set fails", everyUnit, false, "out",
       "vora-mlx: Neural Engine lỗi (no unit works), chạy Core ML trên GPU\n", "no unit works"},
      {"GPU from the environment: no retry", gpuOnly, true, "out", "", "GPU gone"},
      {"reopening on GPU fails", noReopen, false, "out", "", "ANE gone"},
      {"no output named out", json(), false, "y",
       "vora-mlx: Neural Engine lỗi (Core ML không trả đầu ra \"out\"), chạy Core ML trên GPU\n",
       "Core ML không trả đầu ra \"out\""},
  };
  // Folders with the same shape and the same seed, 11, hold the same weights. This one has no
  // package, so its output is what a request redone on the MLX path must match exactly.
  TempFolder mlxOnly;
  writeMdxFolder(mlxOnly.path(), shape, 11);
  Mdx reference(mlxOnly.path());
  const std::vector<float> expected = separate(reference, x).y;
  ASSERT_EQ(expected.size(), x.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    if (c.gpuEnv) {
      env.set("VORA_MDX_GPU", "1");
    } else {
      // Unset explicitly, so that a value inherited from the surrounding environment cannot turn
      // the Neural Engine cases into GPU ones.
      env.unset("VORA_MDX_GPU");
    }
    {  // Without weights the request fails with the prediction's error.
      TempFolder dir;
      writeMdxConfig(dir.path(), shape);
      writeMdxNetworkPackage(dir.path(), shape, "spec", c.failures, c.output);
      Mdx m(dir.path());
      EXPECT_EQ(m.units, c.gpuEnv ? Mdx::kCpuAndGPU : Mdx::kCpuAndNeuralEngine);
      const Outcome r = separate(m, x);
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(r.err, c.notices);
      // The very first prediction fails, so nothing may have been reported before the error.
      EXPECT_TRUE(r.progress.empty());
    }
    {  // With weights the whole request is redone on the MLX path, and CoreML stays dropped.
      TempFolder dir;
      writeMdxFolder(dir.path(), shape, 11);
      writeMdxNetworkPackage(dir.path(), shape, "spec", c.failures, c.output);
      Mdx m(dir.path());
      ASSERT_TRUE(m.ane);
      Outcome r = separate(m, x);
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.err, c.notices + "vora-mlx: Core ML lỗi (" + c.error + "), tách lại bằng mạng MLX trên GPU\n");
      EXPECT_EQ(r.y, expected);
      // A full MLX sequence from 1/6 onward: the fallback begins again at the first chunk and
      // keeps no CoreML results.
      EXPECT_EQ(r.progress, kMLXProgress);
      EXPECT_FALSE(m.ane);
      // With ane gone, the next request goes straight to MLX: same output and progress, but no
      // notice.
      r = separate(m, x);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.y, expected);
      EXPECT_EQ(r.progress, kMLXProgress);
    }
  }
}

TEST(MdxCoreML, ShortRequestsOnTheCoreMLPath) {
  // K = 1 and K = 2 chunks: no progress before the final 1.0; an empty request still runs.
  TempFolder dir;
  const MdxShape shape = tinyMdxShape();
  writeMdxConfig(dir.path(), shape);
  writeMdxNetworkPackage(dir.path(), shape, "spec * -1.0");
  Mdx m(dir.path());
  auto negated = [](const mx::array& s) { return s * -1.0f; };
  for (int64_t N : {0, 5, 11, 12, 30}) {
    SCOPED_TRACE(N);
    const auto x = stereo(N);
    const Outcome r = separate(m, x);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.y, withSpectrumNetwork(m, x, negated));
    ASSERT_FALSE(r.progress.empty());
    EXPECT_EQ(r.progress.back(), 1.0);
    // chunk 28, stride 21: K = ceil(G / 21) with G = 16 + 12 × (N / 12 + 1).
    const int64_t G = 16 + 12 * (N / 12 + 1);
    // Adding 20 before dividing by 21 rounds up. N = 30 gives G = 16 + 12 × 3 = 52 and K = 72 / 21
    // = 3, hence two reports; N = 12 gives G = 40 and K = 2, hence only the final 1.0.
    const int64_t K = (G + 20) / 21;
    EXPECT_EQ(r.progress.size(), static_cast<size_t>(K > 2 ? K - 1 : 1));
  }
}

// ---- the worker over pipes (a fresh process: prediction indices start at 0) ----

ChildResult runMdx(const fs::path& dir, const std::string& input, const EnvChanges& env) {
  RunOptions options;
  options.args = {"mdx", dir.string()};
  options.input = input;
  options.env = env;
  options.timeLimit = std::chrono::seconds(120);
  return runProgram(workerProgram(), options);
}

// Reads whole float blocks from offset on; takeFloatBlock moves offset past each one. Leftover
// bytes, such as a truncated reply, make the closing check fail.
std::vector<std::vector<float>> replies(const std::string& out, size_t offset) {
  std::vector<std::vector<float>> blocks;
  while (auto block = takeFloatBlock(out, offset)) blocks.push_back(*block);
  EXPECT_EQ(offset, out.size()) << "bytes after the last whole reply";
  return blocks;
}

// The GPU is selected through the environment, so the failure of prediction 3 is not retried and
// goes straight to the MLX fallback. The short second request shows that the worker survives this
// and stays on the MLX path.
TEST(MdxCoreMLWorker, FailureAtTheFourthChunkRedoesTheRequestOnTheMLXPath) {
  const MdxShape shape = tinyMdxShape();
  TempFolder dir;
  writeMdxFolder(dir.path(), shape, 3);
  writeMdxNetworkPackage(dir.path(), shape, "spec",
                         json{{{"stage", "predict"}, {"predictions", {3}}, {"description", "chunk 3 lost"}}});
  TempFolder mlxOnly;
  writeMdxFolder(mlxOnly.path(), shape, 3);
  const auto x = stereo(kFramesForSixChunks);
  const auto y = stereo(7);
  // Same seed and same input without a package: a pure MLX run whose replies must match block for
  // block.
  const ChildResult pure = runMdx(mlxOnly.path(), floatBlock(x) + floatBlock(y), {});
  const ChildResult r = runMdx(dir.path(), floatBlock(x) + floatBlock(y), {{"VORA_MDX_GPU", "1"}});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.substr(0, 6), "READY\n");
  const auto got = replies(r.out, 6);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got, replies(pure.out, 6));
  const std::string mlx6 =
      "progress 0.16666666666666666\nprogress 0.3333333333333333\nprogress 0.5\n"
      "progress 0.6666666666666666\nprogress 0.8333333333333334\nprogress 1.0\nprogress 1.0\n";
  // Predictions 0 to 2 succeeded, yet only two progress lines precede the notice, because reports
  // lag behind predictions. The MLX sequence then starts at 1/6 again. The 7-frame request has 2
  // chunks and adds 0.5, 1.0 and 1.0.
  EXPECT_EQ(r.err, "vora-mlx: mdx " + dir.path().string() + ", 2 tầng, đoạn 28 mẫu, mạng Core ML GPU\n" +
                       "progress 0.16666666666666666\nprogress 0.3333333333333333\n"
                       "vora-mlx: Core ML lỗi (chunk 3 lost), tách lại bằng mạng MLX trên GPU\n" +
                       mlx6 + "progress 0.5\nprogress 1.0\nprogress 1.0\n");
}

TEST(MdxCoreMLWorker, StartupEnginesAndTheFailureWithoutWeights) {
  const MdxShape shape = tinyMdxShape();
  TempFolder dir;
  writeMdxConfig(dir.path(), shape);
  writeMdxNetworkPackage(dir.path(), shape, "spec", json{{{"stage", "predict"}, {"predictions", {1, 2}}, {"description", "busy"}}});
  // Common start of the startup line; each run below appends the engine it expects.
  const std::string head = "vora-mlx: mdx " + dir.path().string() + ", 2 tầng, đoạn 28 mẫu, mạng ";
  const auto x = stereo(kFramesForSixChunks);

  // Neural Engine: chunk 1 fails (prediction 1), the retry on GPU (prediction 2) fails too.
  ChildResult r = runMdx(dir.path(), floatBlock(x), {{"VORA_MDX_GPU", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  // READY was already sent when the request failed, so the four 0xFF bytes follow it where a reply
  // would have begun.
  EXPECT_EQ(r.out, "READY\n\xFF\xFF\xFF\xFF");
  EXPECT_EQ(r.err, head + "Core ML Neural Engine\n" +
                       "vora-mlx: Neural Engine lỗi (busy), chạy Core ML trên GPU\n"
                       "vora-mlx: tách lỗi: busy\n");

  // GPU units: prediction 1 fails without a retry; the first request's later chunks never run.
  r = runMdx(dir.path(), floatBlock(x), {{"VORA_MDX_GPU", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "READY\n\xFF\xFF\xFF\xFF");
  EXPECT_EQ(r.err, head + "Core ML GPU\nvora-mlx: tách lỗi: busy\n");

  // Only the exact value "1" selects the GPU.
  for (const char* value : {"true", "01"}) {
    // Empty input means no requests: the worker announces itself, reaches the end of its input and
    // exits with 0.
    r = runMdx(dir.path(), "", {{"VORA_MDX_GPU", value}});
    EXPECT_EQ(r.status, 0) << value;
    EXPECT_EQ(r.out, "READY\n") << value;
    EXPECT_EQ(r.err, head + "Core ML Neural Engine\n") << value;
  }
}

}  // namespace
}  // namespace vora
