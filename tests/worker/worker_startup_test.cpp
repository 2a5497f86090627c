// vora-mlx from its start to the hand-over to the mode, driven over real pipes.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/container_writer.h"
#include "support/temp_folder.h"

namespace vora {
namespace {

using namespace std::chrono_literals;
using test::ChildResult;
using test::RunOptions;
using test::StdinFeed;

const std::string kSentinel("\xFF\xFF\xFF\xFF", 4);
const std::string kUsageLine =
    "vora-mlx: dùng: vora-mlx roformer|demucs|mdx|wav2vec <thư mục model>\n";
const std::string kNeedKeyLine =
    "vora-mlx: trọng số mã hoá: cần khoá giải mã (64 ký tự hex) qua stdin\n";
const std::string kNoKeyInTimeLine =
    "vora-mlx: trọng số mã hoá: không nhận được khoá giải mã qua stdin sau 10 s\n";
// Whatever the mode's start reports, it comes after this lead-in.
const std::string kModeStartLead = "vora-mlx: mở model lỗi: ";

struct Case {
  std::string what;
  RunOptions options;
};

// Runs the worker once per case, all at once, and returns the results in case order.
std::vector<ChildResult> runAll(const std::vector<Case>& cases) {
  std::vector<std::future<ChildResult>> running;
  for (const Case& c : cases) {
    running.push_back(std::async(std::launch::async, [&c] {
      return test::runProgram(test::workerProgram(), c.options);
    }));
  }
  std::vector<ChildResult> results;
  for (auto& f : running) results.push_back(f.get());
  return results;
}

RunOptions options(std::vector<std::string> args, std::string input = "",
                   std::chrono::milliseconds holdOpenFor = 0ms) {
  RunOptions o;
  o.args = std::move(args);
  o.input = std::move(input);
  o.holdOpenFor = holdOpenFor;
  // A safety net only: under a loaded machine the worker alone can take tens of seconds to start.
  o.timeLimit = 300s;
  return o;
}

// A failure through fail(): only the sentinel on stdout, one line on stderr, status 1.
void expectFailure(const ChildResult& r, const std::string& what) {
  EXPECT_FALSE(r.timedOut) << what;
  EXPECT_EQ(r.status, 1) << what;
  EXPECT_EQ(r.out, kSentinel) << what;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << what << ": " << r.err;
}

void expectModeStartReached(const ChildResult& r, const std::string& what) {
  expectFailure(r, what);
  EXPECT_TRUE(r.err.starts_with(kModeStartLead)) << what << ": " << r.err;
}

// A model folder whose weights file for `file` is an encrypted container.
struct ContainerFolder {
  test::TempFolder dir;
  explicit ContainerFolder(const std::string& file = "mdx.safetensors") {
    std::string plain = std::string("\x02\0\0\0\0\0\0\0{}", 10);
    test::writeFile(dir / file, test::makeContainer(plain, test::testKey()));
  }
  std::string path() const { return dir.path().string(); }
};

TEST(WorkerStartup, BadCommandLinesEndWithTheUsageFailure) {
  std::vector<Case> cases = {
      {"no arguments", options({})},
      {"no folder", options({"mdx"})},
      {"mode word in capitals", options({"MDX", "/m"})},
      {"unknown mode", options({"wav2vec2", "/m"})},
      {"empty mode", options({"", "/m"})},
  };
  auto results = runAll(cases);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    expectFailure(results[i], cases[i].what);
    EXPECT_EQ(results[i].err, kUsageLine) << cases[i].what;
  }
}

TEST(WorkerStartup, PlainOrMissingWeightsGoStraightToTheModeStart) {
  // Standard input stays open: a worker that waited for a key line would time out instead.
  test::TempFolder empty;
  test::TempFolder plain;
  test::writeFile(plain / "mdx.safetensors", std::string("\x02\0\0\0\0\0\0\0{}", 10));
  ContainerFolder otherModesFile("roformer.safetensors");
  std::vector<Case> cases = {
      {"no weights file, extra arguments", options({"mdx", empty.path().string(), "x", "--y"}, "", test::kUntilExit)},
      {"plain weights", options({"mdx", plain.path().string()}, "", test::kUntilExit)},
      {"missing folder", options({"wav2vec", (empty / "nowhere").string()}, "", test::kUntilExit)},
      {"container of another mode", options({"mdx", otherModesFile.path()}, "", test::kUntilExit)},
  };
  auto results = runAll(cases);
  for (std::size_t i = 0; i < cases.size(); ++i) expectModeStartReached(results[i], cases[i].what);
}

TEST(WorkerStartup, EachModeProbesItsOwnWeightsFile) {
  // stdin closed at once: a probed container asks for the key and gets none.
  const std::pair<const char*, const char*> table[] = {
      {"roformer", "roformer.safetensors"},
      {"wav2vec", "wav2vec.safetensors"},
      {"mdx", "mdx.safetensors"},
      {"demucs", "htdemucs.safetensors"},
  };
  std::vector<std::unique_ptr<ContainerFolder>> folders;
  std::vector<Case> cases;
  for (const auto& [mode, file] : table) {
    folders.push_back(std::make_unique<ContainerFolder>(file));
    cases.push_back({mode, options({mode, folders.back()->path()})});
  }
  auto results = runAll(cases);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    expectFailure(results[i], cases[i].what);
    EXPECT_EQ(results[i].err, kNeedKeyLine) << cases[i].what;
  }
}

TEST(WorkerStartup, KeyLinesThatAreAccepted) {
  ContainerFolder box;
  std::string lower = test::keyLine(test::testKey());  // 64 digits and "\n"
  std::string digits = lower.substr(0, 64);
  std::string upper = digits;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<Case> cases = {
      {"lower case", options({"mdx", box.path()}, lower)},
      {"upper case", options({"mdx", box.path()}, upper + "\n")},
      {"blank in front, no line end", options({"mdx", box.path()}, " " + digits)},
      {"carriage return and line feed", options({"mdx", box.path()}, digits + "\r\n")},
      {"with a first request after it", options({"mdx", box.path()}, lower + std::string(4, '\0'))},
  };
  Case byteByByte{"fed byte by byte", options({"mdx", box.path()}, lower)};
  byteByByte.options.feed = StdinFeed::byteByByte;
  cases.push_back(byteByByte);
  auto results = runAll(cases);
  for (std::size_t i = 0; i < cases.size(); ++i) expectModeStartReached(results[i], cases[i].what);
}

TEST(WorkerStartup, KeyLinesThatAreRefused) {
  ContainerFolder box;
  std::string digits = test::keyLine(test::testKey()).substr(0, 64);
  std::vector<Case> cases = {
      {"stdin closed at once", options({"mdx", box.path()})},
      {"63 digits and two line ends", options({"mdx", box.path()}, digits.substr(0, 63) + "\n\n")},
      {"a plus sign", options({"mdx", box.path()}, "+" + digits.substr(1) + "\n")},
      {"a minus sign", options({"mdx", box.path()}, digits.substr(0, 20) + "-" + digits.substr(21) + "\n")},
      {"not hexadecimal", options({"mdx", box.path()}, digits.substr(0, 63) + "g\n")},
      {"invalid UTF-8", options({"mdx", box.path()}, digits.substr(0, 63) + "\xFF\n")},
      {"cut short", options({"mdx", box.path()}, digits.substr(0, 40))},
      // The worker must wait for the 65th byte: taking 64 digits as the key would reach the
      // mode start while stdin is still open.
      {"64 digits, no line end, then closed", options({"mdx", box.path()}, digits, 500ms)},
  };
  auto results = runAll(cases);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    expectFailure(results[i], cases[i].what);
    EXPECT_EQ(results[i].err, kNeedKeyLine) << cases[i].what;
  }
}

TEST(WorkerStartup, NoKeyLineWithinTenSecondsFails) {
  ContainerFolder box;
  auto results = runAll({{"silent parent", options({"mdx", box.path()}, "", test::kUntilExit)}});
  expectFailure(results[0], "silent parent");
  EXPECT_EQ(results[0].err, kNoKeyInTimeLine);
}

TEST(WorkerStartup, CutContainerHeaderIsNotTreatedAsAContainer) {
  test::TempFolder dir;
  // Magic, kid and a name length of 10, then only 5 bytes.
  test::writeFile(dir / "mdx.safetensors", std::string("VORAM1\0\0\0\0\0\0\x0A\0abcde", 19));
  auto results = runAll({{"cut header", options({"mdx", dir.path().string()})}});
  expectModeStartReached(results[0], "cut header");
}

}  // namespace
}  // namespace vora
