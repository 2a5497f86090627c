// The runner driven over real pipes, as the parent application drives it.
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/coreml_package.h"
#include "support/float_block.h"
#include "support/temp_folder.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace vora::test;

// Four bytes, the same width as the count that opens a reply, and written in its place when the
// runner fails. A reader therefore meets it exactly where it expects the next count.
const std::string kSentinel = "\xFF\xFF\xFF\xFF";

// Whole numbers up to 2^24 are exact in a float, so even the 88200 values used below are all
// distinct and a shifted or lost element shows in a comparison.
std::vector<float> iota(size_t n, float start = 0) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// holdOpenFor keeps the runner's stdin open after the input has been written. A runner that waits
// for more bytes can then be told apart from one that saw the end of input.
ChildResult runRunner(std::vector<std::string> args, const std::string& input = "",
                      std::chrono::milliseconds holdOpenFor = 0ms) {
  RunOptions options;
  options.args = std::move(args);
  options.input = input;
  options.holdOpenFor = holdOpenFor;
  return runProgram(runnerProgram(), options);
}

// The replies after the readiness line; fails the test when the bytes do not frame.
std::vector<std::vector<float>> replies(const ChildResult& r, bool failed = false) {
  std::vector<std::vector<float>> blocks;
  if (r.out.rfind("READY\n", 0) != 0) {
    ADD_FAILURE() << "no readiness line";
    return blocks;
  }
  // Skips the six bytes of "READY\n"; the framed blocks start right behind it.
  size_t offset = 6;
  // On a failed run the last four bytes are the sentinel and must not be parsed as a count. The
  // subtraction cannot wrap, because the readiness check above has already proved at least six
  // bytes.
  const size_t end = r.out.size() - (failed ? 4 : 0);
  while (offset < end) {
    // takeFloatBlock moves offset past the block it read, which is what ends the loop. The view
    // stops at end, so a block cannot borrow bytes from the sentinel.
    auto block = takeFloatBlock(std::string_view(r.out).substr(0, end), offset);
    if (!block) {
      ADD_FAILURE() << "bytes after the replies";
      break;
    }
    blocks.push_back(*block);
  }
  if (failed) {
    EXPECT_EQ(r.out.substr(r.out.size() - 4), kSentinel);
  }
  return blocks;
}

// The message has to be the last line of standard error in both modes. Before readiness it must
// also be the only one, with the sentinel alone on stdout. After readiness other lines may come
// first, such as the one naming the model, and replies may stand between READY and the sentinel.
void expectFailure(const ChildResult& r, const std::string& message, bool afterReady = false) {
  EXPECT_EQ(r.status, 1);
  const std::string line = "vora-coreml: " + message + "\n";
  // An assertion that returns from the helper, since the subtraction in the next check would wrap
  // on a shorter text.
  ASSERT_GE(r.err.size(), line.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line);
  if (!afterReady) {
    EXPECT_EQ(r.out, kSentinel);
    EXPECT_EQ(r.err, line);
  } else {
    EXPECT_EQ(r.out.rfind("READY\n", 0), 0u);
    EXPECT_EQ(r.out.substr(r.out.size() - 4), kSentinel);
  }
}

// Hidden folders a compile left beside a package.
int compilerLeftovers(const fs::path& folder) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(folder)) n += e.path().filename().string()[0] == '.';
  return n;
}

TEST(RunnerStartUp, UnitWordsLabelsAndCommandLineFailures) {
  TempFolder dir;
  const std::string model = (dir / "m.mlpackage").string();
  // Predictions fail on CPU only (0) and on all units (2), which shows the units reach the model.
  writeSimplePackage(model, "a", "y", {1, 2, 3}, "a",
                     json{{{"stage", "predict"}, {"units", {0, 2}}, {"description", "refused here"}}});
  // The start-up line without its unit label, which each row adds. A refused prediction prints its
  // error after this line, because the model had already loaded.
  const std::string line = "vora-coreml: " + model + " vào a[1, 2, 3] ra y, ";
  const std::string request = floatBlock(iota(6));
  struct Case {
    std::vector<std::string> args;
    std::string err;  // whole standard error
    std::string out;
  };
  const std::string ready = "READY\n";
  // The model returns its input unchanged and replies are framed like requests, so the expected
  // answer is the request's own bytes.
  const std::string answer = ready + request;
  const std::string refused = "vora-coreml: chạy model lỗi: refused here\n";
  // No unit word means CPU+GPU. Words are matched by case, so "GPU" is refused before the model is
  // opened, while an argument after the unit word is ignored.
  const std::vector<Case> cases = {
      {{model}, line + "CPU+GPU\n", answer},
      {{model, "cpu"}, line + "CPU\n" + refused, ready + kSentinel},
      {{model, "all", "ignored"}, line + "tất cả (có ANE)\n" + refused, ready + kSentinel},
      {{model, "GPU"}, "vora-coreml: compute unit không hợp lệ: GPU (gpu | cpu | all)\n", kSentinel},
      {{}, "vora-coreml: dùng: vora-coreml <model.mlpackage|.mlmodelc> [gpu|cpu|all]\n", kSentinel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.back());
    const auto r = runRunner(c.args, request);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.out == answer ? 0 : 1);
  }
}

TEST(RunnerCache, PackageCompiledOnceIntoTheSiblingAndReusedHoweverOld) {
  TempFolder dir;
  const fs::path package = dir / "m.mlpackage";
  writeSimplePackage(package, "a", "y", {3}, "a");
  const std::string request = floatBlock(std::vector<float>{1, 2, 3});

  auto r = runRunner({package.string()}, request);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(replies(r), (std::vector<std::vector<float>>{{1, 2, 3}}));
  EXPECT_TRUE(fs::exists(dir / "m.mlmodelc" / "model.pt"));
  EXPECT_EQ(compilerLeftovers(dir.path()), 0);

  // The package changes; the cached model stays in use.
  writeSimplePackage(package, "a", "y", {3}, "a * 10.0");
  r = runRunner({package.string()}, request);
  EXPECT_EQ(replies(r), (std::vector<std::vector<float>>{{1, 2, 3}}));

  // A compiled model named directly is loaded as it is.
  r = runRunner({(dir / "m.mlmodelc").string(), "cpu"}, request);
  EXPECT_EQ(r.err, "vora-coreml: " + (dir / "m.mlmodelc").string() + " vào a[3] ra y, CPU\n");
  EXPECT_EQ(replies(r), (std::vector<std::vector<float>>{{1, 2, 3}}));

  // Without the cache the changed package is compiled.
  fs::remove_all(dir / "m.mlmodelc");
  r = runRunner({package.string()}, request);
  EXPECT_EQ(replies(r), (std::vector<std::vector<float>>{{10, 20, 30}}));
}

TEST(RunnerCache, WhateverIsAtTheCachePathIsLoadedWithoutCompiling) {
  TempFolder dir;
  writeSimplePackage(dir / "m.mlpackage", "a", "y", {3}, "a");
  // An empty folder is enough to count as a cached model. The runner tries to load it, fails on
  // the missing manifest and does not fall back to the valid package beside it.
  fs::create_directories(dir / "m.mlmodelc");
  expectFailure(runRunner({(dir / "m.mlpackage").string()}),
                "mở model lỗi: compiled model has no manifest.json: " + (dir / "m.mlmodelc").string());
  EXPECT_TRUE(fs::is_empty(dir / "m.mlmodelc"));
}

TEST(RunnerCache, FailedMoveLoadsTheCompilersResultAndTheNextStartCompilesAgain) {
  TempFolder dir;
  writeSimplePackage(dir / "m.mlpackage", "a", "y", {2}, "a + 1.0");
  // A dangling link is no file to the existence test, but it blocks the move.
  fs::create_symlink(dir / "nowhere", dir / "m.mlmodelc");
  // Each start leaves one more hidden folder, 1 after the first run and 2 after the second,
  // because the compiled result stays where the compiler put it when the move fails. The replies
  // are right both times, so a failed move costs time and disk space but not the request.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const auto r = runRunner({(dir / "m.mlpackage").string()}, floatBlock(std::vector<float>{1, 2}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(replies(r), (std::vector<std::vector<float>>{{2, 3}}));
    EXPECT_TRUE(fs::is_symlink(dir / "m.mlmodelc"));
    EXPECT_EQ(compilerLeftovers(dir.path()), run);
  }
}

TEST(RunnerCache, OnlyTheExactExtensionIsCompiled) {
  TempFolder dir;
  writeSimplePackage(dir / "M.MLPACKAGE", "a", "y", {2}, "a");
  writeModelPackage(dir / "bad.mlpackage",
                    {{"inputs", {multiArrayFeature("a", {2})}}, {"outputs", {multiArrayFeature("y", {2})}}},
                    "def forward(self, a):\n    return a +\n");
  // The upper-case extension makes the runner treat the package as an already compiled model. It
  // looks for model.pt inside it, and no M.mlmodelc appears.
  expectFailure(runRunner({(dir / "M.MLPACKAGE").string()}),
                "mở model lỗi: compiled model has no model.pt: " + (dir / "M.MLPACKAGE").string());
  EXPECT_FALSE(fs::exists(dir / "M.mlmodelc"));
  const auto r = runRunner({(dir / "bad.mlpackage").string()});
  EXPECT_EQ(r.out, kSentinel);
  // Only the beginning is compared, as the text after it comes from the compiler of the program.
  EXPECT_EQ(r.err.rfind("vora-coreml: biên dịch model lỗi: program.ts does not compile: ", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(dir / "bad.mlmodelc"));
}

TEST(RunnerFeatures, InputAndOutputWhoseNamesSortFirst) {
  TempFolder dir;
  json b = multiArrayFeature("b", {2});
  b["optional"] = true;
  // Both lists are declared against the alphabet, so taking the first declared feature would pick
  // b and z. Sorting by name gives a and y, and for 1, 2, 3 the reply is the doubled input, where
  // z would have been the single sum 6.
  const json manifest = {{"inputs", {b, multiArrayFeature("a", {3})}},
                         {"outputs", {multiArrayFeature("z", {1}), multiArrayFeature("y", {3})}}};
  writeModelPackage(dir / "m.mlpackage", manifest,
                    "def forward(self, b: Optional[torch.Tensor], a):\n"
                    "    return (a.sum().reshape([1]), a * 2.0)\n");
  const auto r = runRunner({(dir / "m.mlpackage").string()}, floatBlock(std::vector<float>{1, 2, 3}));
  EXPECT_EQ(r.err, "vora-coreml: " + (dir / "m.mlpackage").string() + " vào a[3] ra y, CPU+GPU\n");
  EXPECT_EQ(replies(r), (std::vector<std::vector<float>>{{2, 4, 6}}));
}

TEST(RunnerFeatures, ModelsWithoutUsableFeatures) {
  TempFolder dir;
  const json scalarIn = {{"name", "a"}, {"type", "double"}};
  const json scalarOut = {{"name", "n"}, {"type", "double"}};
  struct Case {
    const char* name;
    json manifest;
    std::string program;
    std::string message;
    bool afterReady;
  };
  // The scalars are named to sort ahead of the arrays, "a" before "b" and "n" before "y", so they
  // are the ones chosen. A bad input is found while starting, but the scalar output only when a
  // prediction returns no array for it, which is after READY.
  const std::vector<Case> cases = {
      {"no inputs", {{"inputs", json::array()}, {"outputs", {multiArrayFeature("y", {1})}}},
       "def forward(self):\n    return torch.zeros([1])\n", "model phải có đầu vào / đầu ra dạng MLMultiArray", false},
      {"no outputs", {{"inputs", {multiArrayFeature("a", {1})}}, {"outputs", json::array()}},
       "def forward(self, a):\n    return ()\n", "model phải có đầu vào / đầu ra dạng MLMultiArray", false},
      {"scalar input first", {{"inputs", {multiArrayFeature("b", {1}), scalarIn}}, {"outputs", {multiArrayFeature("y", {1})}}},
       "def forward(self, b, a: float):\n    return b\n", "model phải có đầu vào / đầu ra dạng MLMultiArray", false},
      {"scalar output first", {{"inputs", {multiArrayFeature("a", {1})}}, {"outputs", {multiArrayFeature("y", {1}), scalarOut}}},
       "def forward(self, a):\n    return (a, 1.0)\n", "model không trả n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own package name. With a shared one, the compiled sibling left by one
    // case would be loaded for the next, and the new program would never run.
    const fs::path package = dir / (std::string(c.name) + ".mlpackage");
    writeModelPackage(package, c.manifest, c.program);
    expectFailure(runRunner({package.string()}, floatBlock(std::vector<float>{1})), c.message, c.afterReady);
  }
}

TEST(RunnerStartUp, InputCountBeyondSigned64BitsEndsThroughFail) {
  TempFolder dir;
  const std::string model = (dir / "m.mlpackage").string();
  // 2^32 times 2^32 is 2^64, beyond the signed 64-bit maximum of 2^63 - 1, although each dimension
  // fits by itself. The failure comes before READY, so no request is sent.
  writeSimplePackage(model, "a", "y", {int64_t{1} << 32, int64_t{1} << 32}, "a");
  expectFailure(runRunner({model}), "số phần tử vượt giới hạn 64 bit");
}

TEST(RunnerRequests, CountMustMatchTheInputBeforeValuesAreRead) {
  TempFolder dir;
  const std::string model = (dir / "m.mlpackage").string();
  writeSimplePackage(model, "a", "y", {1, 2, 44100}, "a * 0.5");
  // 1 * 2 * 44100 = 88200 values, the exact count the model accepts.
  const auto values = iota(88200);
  // Two good requests, then one count too many; stdin stays open without its values, so the
  // failure shows the values were never waited for.
  const auto r = runRunner({model}, floatBlock(values) + floatBlock(values) + blockCount(88201), kUntilExit);
  EXPECT_FALSE(r.timedOut);
  auto halves = values;
  // Halving is exact in binary floating point, so the replies can be compared for equality.
  for (auto& v : halves) v *= 0.5f;
  EXPECT_EQ(replies(r, true), (std::vector<std::vector<float>>{halves, halves}));
  expectFailure(r, "đầu vào 88201 phần tử, model cần 88200", true);
}

TEST(RunnerRequests, EndOfInputInsideTheCountOrTheValues) {
  TempFolder dir;
  const std::string model = (dir / "m.mlpackage").string();
  writeSimplePackage(model, "a", "y", {4}, "a");
  const std::string block = floatBlock(std::vector<float>{1, 2, 3, 4});

  // Two bytes are only half a count. Input that ends there is treated as a normal end: status 0,
  // no sentinel and no error line after the one for the model.
  auto r = runRunner({model}, block + block.substr(0, 2));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(replies(r), (std::vector<std::vector<float>>{{1, 2, 3, 4}}));
  EXPECT_EQ(r.err, "vora-coreml: " + model + " vào a[4] ra y, CPU+GPU\n");

  // The four count bytes plus 7 of the 16 value bytes, which cuts the second float. A request has
  // begun by then, so the same end of input is now a failure.
  r = runRunner({model}, block.substr(0, 4 + 7));
  expectFailure(r, "stdin đóng giữa chừng", true);
  EXPECT_EQ(r.out, "READY\n" + kSentinel);

  // One byte per read still makes whole blocks.
  RunOptions slow;
  slow.args = {model};
  slow.input = block + block;
  slow.feed = StdinFeed::byteByByte;
  r = runProgram(runnerProgram(), slow);
  EXPECT_EQ(replies(r), (std::vector<std::vector<float>>{{1, 2, 3, 4}, {1, 2, 3, 4}}));
}

TEST(RunnerRequests, PredictionErrorsFailTheRunner) {
  TempFolder dir;
  const std::string model = (dir / "m.mlpackage").string();
  // The second prediction of the process fails.
  writeSimplePackage(model, "a", "y", {2}, "a",
                     json{{{"stage", "predict"}, {"predictions", {1}}, {"description", "unit lost"}}});
  const std::string block = floatBlock(std::vector<float>{5, 6});
  // Three requests go in, but the second prediction fails and ends the process. The output must
  // hold one reply and the sentinel, with nothing for the third block.
  const auto r = runRunner({model}, block + block + block);
  EXPECT_EQ(replies(r, true), (std::vector<std::vector<float>>{{5, 6}}));
  expectFailure(r, "chạy model lỗi: unit lost", true);
}

TEST(RunnerOutputs, LayoutsAndElementTypes) {
  TempFolder dir;
  // One program for every layout: the request's first value picks the case, the other six are
  // x = [[0, 1, 2], [3, 4, 5]] (a view at offset 1 of the input).
  const std::vector<std::pair<std::string, std::vector<float>>> layouts = {
      {"x", {0, 1, 2, 3, 4, 5}},                             // contiguous at an offset
      {"x.reshape([3, 2]).t()", {0, 2, 4, 1, 3, 5}},         // shape [2, 3], strides [1, 2]
      {"torch.cat([x, x], 1)[:, 1:4]", {1, 2, 0, 4, 5, 3}},  // rows with gaps
      {"x[:, 0:1].expand([2, 3])", {0, 0, 0, 3, 3, 3}},      // stride 0
      {"(x / 4.0).half()", {0, 0.25f, 0.5f, 0.75f, 1, 1.25f}},
      {"(x / 4.0).half().t()", {0, 0.75f, 0.25f, 1, 0.5f, 1.25f}},
      {"x.sum()", {15}},                                     // empty shape: one value
      {"x[:0]", {}},
  };
  // The last row asks for 65536 * 65537 = 4295032832 elements, just above the 4294967295 that a
  // four-byte count can hold. expand repeats one stored value with stride 0, so the test does not
  // allocate that many.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"x.double()", "kiểu đầu ra không hỗ trợ: 65600"},
      {"x.int()", "kiểu đầu ra không hỗ trợ: 131104"},
      {"x.sum().expand([65536, 65537])", "đầu ra quá lớn cho một khối Float: 4295032832"},
  };
  std::string program = "def forward(self, a):\n    k = int(a[0])\n    x = a[1:].reshape([2, 3])\n";
  int k = 0;
  // k keeps counting through both loops, so the layouts become cases 0 to 7 and the refused bodies
  // 8 to 10. The requests below rely on this numbering.
  for (const auto& [body, values] : layouts) program += "    if k == " + std::to_string(k++) + ":\n        return " + body + "\n";
  for (const auto& [body, message] : refused) program += "    if k == " + std::to_string(k++) + ":\n        return " + body + "\n";
  program += "    return x\n";
  const fs::path package = dir / "m.mlpackage";
  // y is declared as [2, 3], yet some bodies return one value or none. The expected replies follow
  // the array actually returned, not the declaration.
  writeModelPackage(package, {{"inputs", {multiArrayFeature("a", {7})}}, {"outputs", {multiArrayFeature("y", {2, 3})}}},
                    program);

  auto requestFor = [](int k) {
    std::vector<float> a = {static_cast<float>(k), 0, 1, 2, 3, 4, 5};
    return floatBlock(a);
  };
  // All layouts go through one process in a row, so a reply of the wrong length would also upset
  // the framing of those after it. The empty result still has to produce a block, with a count of
  // zero.
  std::string input;
  std::vector<std::vector<float>> expected;
  for (size_t i = 0; i < layouts.size(); ++i) {
    input += requestFor(static_cast<int>(i));
    expected.push_back(layouts[i].second);
  }
  auto r = runRunner({package.string()}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(replies(r), expected);
  // A refused output ends the runner, so each of these bodies needs a process of its own.
  for (size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(refused[i].first);
    // A good request first: the failure comes in place of the second reply.
    r = runRunner({package.string()}, requestFor(0) + requestFor(static_cast<int>(layouts.size() + i)));
    EXPECT_EQ(replies(r, true), (std::vector<std::vector<float>>{layouts[0].second}));
    expectFailure(r, refused[i].second, true);
  }
}

}  // namespace
