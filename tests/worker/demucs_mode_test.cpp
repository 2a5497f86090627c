// The "demucs" mode: its pure steps in this process, and the worker driven over real pipes.
#include "worker/demucs_mode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "demucs/api/demucs_error.h"
#include "demucs/api/demucs_separator.h"
#include "demucs/api/model_registry.h"
#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/serial_queue.h"
#include "stream/fail.h"
#include "stream/progress_text.h"
#include "support/child_process.h"
#include "support/demucs_folder.h"
#include "support/fake_hub_repo.h"
#include "support/float_block.h"
#include "support/local_http_server.h"
#include "support/temp_folder.h"

namespace vora {
namespace {

using namespace std::chrono_literals;
using test::ChildResult;
using test::RunOptions;
using test::TempFolder;

// Checks the mode's pure steps in this process, then runs the worker as a child process and
// compares what it writes with results computed here. A request travels as a float block through
// WorkerWorld::run, comes back through replies, and is held against the output of a
// DemucsSeparator opened on the same folder. WorkerWorld gives each pipe test its own folders and
// environment, so a test must write its model files before it starts the worker. Failing runs are
// recognised by exit status 1, four 0xFF bytes ending standard output, and the text on standard
// error.
const std::string kSentinel("\xFF\xFF\xFF\xFF", 4);
// Local separators start from these values. They have to match what the worker uses, or the
// replies would not agree to within 1e-5.
const demucs::DemucsSeparationParameters kModeParameters{.shifts = 0, .overlap = 0.25f, .split = true, .batchSize = 1};

// The count is in samples, not frames: 200 values make 100 stereo frames. A fixed seed gives the
// same values on each run, so the worker and the local separator can be fed one request.
std::vector<float> randomValues(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(-0.5f, 0.5f);
  std::vector<float> v(count);
  for (float& x : v) x = value(generator);
  return v;
}

// --- The mode's own steps ------------------------------------------------------------------

TEST(DemucsModeSteps, DeinterleaveAndMonoMixFollowTheirDefinitions) {
  // Interleaved frames (1, 2) and (3, 4) become the whole left channel 1, 3 followed by the whole
  // right channel 2, 4.
  EXPECT_EQ(deinterleaveStereo(std::vector<float>{1, 2, 3, 4}), (std::vector<float>{1, 3, 2, 4}));
  EXPECT_TRUE(deinterleaveStereo(std::vector<float>{}).empty());

  // The samples lie channel after channel, {1, 2} then {5, 8}, so the means are (1 + 5) / 2 = 3
  // and (2 + 8) / 2 = 5.
  EXPECT_EQ(mixToMono(demucs::DemucsAudio({1, 2, 5, 8}, 2, 44100)), (std::vector<float>{3, 5}));
  // A mono stem comes back unchanged, with no division.
  const std::vector<float> odd = {0.1f, -0.3f, 1e-30f};
  EXPECT_EQ(mixToMono(demucs::DemucsAudio(odd, 1, 44100)), odd);
  EXPECT_TRUE(mixToMono(demucs::DemucsAudio({}, 2, 44100)).empty());

  // Three channels: summed in channel order from 0, then divided by 3 (not multiplied by 1/3).
  const std::vector<float> x = randomValues(3 * 50, 9);
  std::vector<float> expected(50);
  for (size_t j = 0; j < 50; ++j) {
    float sum = 0.0f;
    for (size_t c = 0; c < 3; ++c) sum += x[c * 50 + j];
    expected[j] = sum / 3.0f;
  }
  // Compared exactly, so the order of the additions and the kind of division both matter: float
  // addition is not associative, and multiplying by a rounded 1/3 can give another last bit.
  EXPECT_EQ(mixToMono(demucs::DemucsAudio(x, 3, 44100)), expected);
}

TEST(DemucsModeSteps, StartupLineAndErrorTexts) {
  EXPECT_EQ(demucsStartupLine("/models/demucs", demucs::DemucsModelRegistry::descriptor("htdemucs")),
            "vora-mlx: demucs /models/demucs, nguồn [\"drums\", \"bass\", \"other\", \"vocals\"], 44100 Hz, GPU Metal");

  // Takes the error by value and wraps it as an exception_ptr, so a thrown int can be tried as
  // easily as an exception class. The 17 below reaches the fallback text because it is no
  // std::exception.
  const auto text = [](auto error) { return demucsErrorText(std::make_exception_ptr(error)); };
  EXPECT_EQ(text(demucs::DemucsError::unknownModel("x")), "unknownModel(\"x\")");
  EXPECT_EQ(text(demucs::DemucsError::cancelled()), "cancelled");
  EXPECT_EQ(text(std::runtime_error("shape mismatch")), "shape mismatch");
  EXPECT_EQ(text(17), "lỗi không rõ");
}

TEST(DemucsModeSteps, AnExceptionEscapingQueuedWorkEndsTheWorkerThroughFail) {
  struct Case {
    std::string name;
    std::function<void()> post;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"separation-queue style serial queue",
       [] {
         // The queue is held by a pointer that is never deleted, so no queue destructor runs while
         // its work item is ending the process.
         static dispatch::SerialQueue* queue = new dispatch::SerialQueue("test.queue");
         queue->async([] { throw std::runtime_error("boom"); });
       },
       "vora-mlx: lỗi hàng đợi: boom\n"},
      {"main queue",
       [] {
         dispatch::MainQueue::async([] { throw demucs::DemucsError::cancelled(); });
         // Work posted to the main queue waits until this thread serves it, so here the process is
         // expected to end inside this call.
         dispatch::MainQueue::serveFor(10s);
       },
       "vora-mlx: lỗi hàng đợi: cancelled\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.timeLimit = 30s;
    // The function needs a process of its own, because the outcome being tested is an exit with
    // status 1, which would otherwise end the test program.
    const ChildResult r = test::runFunction(
        [&c] {
          // The prefix and the handler must be in place before post, since the serial queue may
          // run its item on another thread at once.
          setFailPrefix(kWorkerFailPrefix);
          failOnUncaughtWorkItems();
          c.post();
          // Keeps the process alive while the serial queue's thread reaches the throw. Even after
          // 10 s of serving the main queue, the total of 20 s stays below the 30 s limit.
          std::this_thread::sleep_for(10s);
        },
        options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kSentinel);
    EXPECT_EQ(r.err, c.line);
  }
}

// --- Over pipes ----------------------------------------------------------------------------

// A process environment in which the model search and the hub client see only test folders:
// HOME, the hub cache and every variable they read; the hub endpoint is a closed local port
// unless a test names a server.
struct WorkerWorld {
  // Must stay the first member: models and env are initialised from it, and members are
  // initialised in order of declaration.
  TempFolder root;
  // Only names the folder. Tests that need a model write it there, and the missing-model and
  // download tests rely on it holding none.
  std::filesystem::path models = root / "models";
  test::EnvChanges env{{"HOME", (root / "home").string()},
                       {"HF_HUB_CACHE", (root / "hub-cache").string()},
                       {"HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(test::LocalHttpServer::unusedPort())},
                       {"HF_HOME", std::nullopt},
                       {"HF_HUB_OFFLINE", std::nullopt},
                       {"HUGGINGFACE_HUB_CACHE", std::nullopt},
                       {"XDG_DATA_HOME", std::nullopt},
                       {"XDG_CACHE_HOME", std::nullopt},
                       {"DEMUCS_MLX_SORVEN_MODEL_DIR", std::nullopt},
                       {"DEMUCS_MLX_SORVEN_MODEL_REPO", std::nullopt},
                       {"DEMUCS_MLX_SORVEN_PROFILE", std::nullopt},
                       {"DEMUCS_QUANTIZE_BITS", std::nullopt}};

  void setEnv(const std::string& name, const std::string& value) {
    // Erasing first keeps one entry for each name, so pointing HF_ENDPOINT at a server and later
    // at a closed port leaves only the latest value.
    std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
    env.emplace_back(name, value);
  }

  // Hands over the whole input at once and returns when the worker has ended. Tests that must look
  // at the output between two requests start a ChildProcess themselves.
  ChildResult run(const std::filesystem::path& dir, const std::string& input) const {
    RunOptions options;
    options.args = {"demucs", dir.string()};
    options.env = env;
    options.input = input;
    options.timeLimit = 300s;
    return test::runProgram(test::workerProgram(), options);
  }
};

// Reads blocks from offset until no whole one is left; callers pass 6 to step over "READY\n". The
// offset moves with each block, so a cut block or stray bytes leave it short of the end and fail
// the check below.
std::vector<std::vector<float>> replies(const std::string& out, size_t offset) {
  std::vector<std::vector<float>> blocks;
  while (auto block = test::takeFloatBlock(out, offset)) blocks.push_back(*block);
  EXPECT_EQ(offset, out.size()) << "bytes after the last whole reply";
  return blocks;
}

// Spelled out by hand instead of calling demucsStartupLine, so the worker's line is checked
// against an independent text. It includes the line end.
std::string startupLine(const std::filesystem::path& dir) {
  return "vora-mlx: demucs " + dir.string() + ", nguồn [\"drums\", \"bass\", \"other\", \"vocals\"], 44100 Hz, GPU Metal\n";
}

// Model files naming a class that no family has: the worker fails naming that class, which
// shows which folder the search took, without needing a network in the build.
void writeUnknownClassFolder(const std::filesystem::path& dir, const std::string& modelClass) {
  // The weights are left empty because the expected failure concerns the class name, not the
  // tensors.
  test::writeModelFiles(dir, "htdemucs", nlohmann::json{{"model_class", modelClass}}, {});
}

TEST(DemucsMode, AModelThatCannotBeBuiltEndsTheWorkerBeforeTheReadinessLine) {
  WorkerWorld w;
  const ChildResult missing = w.run(w.models, "");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, kSentinel);
  // Pins the first two searched paths, the htdemucs subfolder and then the folder itself. The list
  // goes on after the last comma, and those further paths are not compared.
  const std::string lead = "vora-mlx: mở model lỗi: unsupportedModelBackend(\"Could not find model directory for "
                           "htdemucs. Searched local paths: [" +
                           (w.models / "htdemucs").string() + ", " + w.models.string() + ", ";
  EXPECT_TRUE(missing.err.starts_with(lead)) << missing.err;
  EXPECT_NE(missing.err.find("Also failed downloading from Hugging Face repo "), std::string::npos) << missing.err;
  EXPECT_TRUE(missing.err.ends_with("\")\n")) << missing.err;
  // One line end in all: the message stays on a single line, and no start-up line comes before it.
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1);
}

TEST(DemucsMode, TheModelFolderAndItsHtdemucsSubfolderAreSearchedSubfolderFirst) {
  WorkerWorld w;
  // At this point there is no htdemucs subfolder, so the search has to fall back to the folder
  // itself.
  writeUnknownClassFolder(w.models, "InTheFolder");
  ChildResult r = w.run(w.models, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kSentinel);
  EXPECT_TRUE(r.err.starts_with("vora-mlx: mở model lỗi: unsupportedModelBackend(\"Unknown model class 'InTheFolder'"))
      << r.err;

  // Now both folders hold a model, and the class name in the error tells which one won.
  writeUnknownClassFolder(w.models / "htdemucs", "InTheSubfolder");
  r = w.run(w.models, "");
  EXPECT_TRUE(r.err.starts_with("vora-mlx: mở model lỗi: unsupportedModelBackend(\"Unknown model class 'InTheSubfolder'"))
      << r.err;
}

// The tiny htdemucs fixture needs the network in this build; until then these tests skip.
bool writeTinyFolder(const std::filesystem::path& dir, uint64_t seed = 1) {
  // Only a std::runtime_error turns into a skip; an exception of another type escapes and fails
  // the test.
  try {
    test::writeDemucsFolder(dir, "htdemucs", test::DemucsShape::tiny, seed);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}
// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper, and the test would go on. It also writes the folder, so it must come
// before the worker starts.
#define REQUIRE_TINY_FOLDER(dir)                                                 \
  if (!writeTinyFolder(dir)) GTEST_SKIP() << "this build has no htdemucs network yet"

// The reply the worker owes for a request, from a separator in this process.
std::vector<float> expectedReply(const std::filesystem::path& dir, const std::vector<float>& request,
                                 bool split = true) {
  demucs::DemucsSeparationParameters parameters = kModeParameters;
  // False separates the request in one piece, which the long-request check uses as its
  // counterexample.
  parameters.split = split;
  demucs::DemucsSeparator separator("htdemucs", parameters, dir);
  const auto result = separator.separate(demucs::DemucsAudio(deinterleaveStereo(request), 2, 44100));
  return mixToMono(result.stems().at("vocals"));
}

// What the worker owes for a request: the reply and the progress lines of the same queued
// separation in this process.
struct Expected {
  std::vector<float> reply;
  std::string progressLines;
};
// Uses the callback form of separate to collect progress as well as the reply. The callbacks run
// while this thread serves the main queue, so without serveUntil both fields would stay empty.
Expected expectedFor(const demucs::DemucsSeparator& separator, const std::vector<float>& request) {
  Expected expected;
  bool done = false;
  separator.separate(
      demucs::DemucsAudio(deinterleaveStereo(request), 2, 44100), nullptr, false,
      [&expected](const demucs::DemucsSeparationProgress& p) { expected.progressLines += progressLine(p.fraction()) + "\n"; },
      [&expected, &done](const demucs::DemucsSeparationOutcome& o) {
        expected.reply = mixToMono(o.result().stems().at("vocals"));
        done = true;
      });
  EXPECT_TRUE(dispatch::MainQueue::serveUntil([&done] { return done; }, 120s));
  return expected;
}

void expectClose(const std::vector<float>& got, const std::vector<float>& expected) {
  // The sizes must agree before the loop indexes both vectors. ASSERT leaves only this helper, so
  // the calling test continues after a mismatch.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-5f) << "at " << i;
}

TEST(DemucsMode, ServesSeveralRequestsWithProgressAndEndsCleanlyAtTheEndOfInput) {
  WorkerWorld w;
  REQUIRE_TINY_FOLDER(w.models);
  // 2 frames, none, 7 frames, and 8000 frames: more than one segment plus one stride of the
  // tiny model (0.1 s: 4410 + 3307 frames), so it is separated in three segments.
  const std::vector<std::vector<float>> requests = {
      {0.1f, -0.2f, 0.3f, -0.4f}, {}, randomValues(14, 2), randomValues(16000, 3)};
  std::string input;
  // The blocks are sent back to back, so the replies must come in request order, and the end of
  // input after the last one must lead to status 0.
  for (const auto& r : requests) input += test::floatBlock(r);
  const ChildResult r = w.run(w.models, input);

  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("READY\n")) << r.out;
  const auto got = replies(r.out, 6);
  ASSERT_EQ(got.size(), requests.size());
  const demucs::DemucsSeparator separator("htdemucs", kModeParameters, w.models);
  std::string expectedErr = startupLine(w.models);
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    // One mono sample is owed for each stereo frame: 16000 values give 8000 samples, and the empty
    // request gives an empty block.
    EXPECT_EQ(got[i].size(), requests[i].size() / 2);
    const Expected expected = expectedFor(separator, requests[i]);
    expectClose(got[i], expected.reply);
    // This holds for the empty request too, which still reports its start and its end.
    EXPECT_TRUE(expected.progressLines.starts_with("progress 0.0\nprogress 0.0\n")) << expected.progressLines;
    EXPECT_TRUE(expected.progressLines.ends_with("progress 1.0\n")) << expected.progressLines;
    expectedErr += expected.progressLines;
  }
  // Only this request is longer than one 4410-frame segment. Its segments start at frames 0, 3307
  // and 6614, so the result should differ from a single pass over all 8000 frames.
  EXPECT_NE(got[3], expectedReply(w.models, requests[3], false)) << "the long request was not split";

  // The start-up line, then each request's progress lines; nothing else.
  EXPECT_EQ(r.err, expectedErr);
}

TEST(DemucsMode, EachRequestsProgressLinesComeBetweenItsRequestAndItsReply) {
  WorkerWorld w;
  REQUIRE_TINY_FOLDER(w.models);
  test::ChildProcess child = test::ChildProcess::start(test::workerProgram(), {"demucs", w.models.string()}, w.env);
  // Six bytes are the length of "READY\n".
  ASSERT_TRUE(child.waitForStdout(6, 120s)) << child.stderrSoFar();
  const demucs::DemucsSeparator separator("htdemucs", kModeParameters, w.models);
  std::string expectedErr = startupLine(w.models);
  ASSERT_TRUE(child.waitForStderr(expectedErr, 10s));
  size_t expectedOut = 6;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Nothing is written while the worker waits for a request.
    EXPECT_EQ(child.stderrSoFar(), expectedErr);
    const std::vector<float> request = randomValues(200, 10 + i);
    expectedErr += expectedFor(separator, request).progressLines;
    ASSERT_TRUE(child.write(test::floatBlock(request)));
    // A reply is a 4-byte count and 100 floats of 4 bytes, 404 bytes, so the loop waits for 410
    // bytes in all and then for 814.
    expectedOut += 4 + 4 * 100;
    ASSERT_TRUE(child.waitForStdout(expectedOut, 120s)) << child.stderrSoFar();
    // Written before the completion let the reply go; the pipe reader may lag behind.
    EXPECT_TRUE(child.waitForStderr(expectedErr, 10s)) << child.stderrSoFar();
  }
  const ChildResult r = child.wait(60s);
  EXPECT_EQ(r.status, 0) << r.err;
  // Compares the complete text again, so a line written after the last reply would also be
  // noticed.
  EXPECT_EQ(r.err, expectedErr);
}

TEST(DemucsMode, AnOddCountFailsBeforeAnyModelWork) {
  WorkerWorld w;
  REQUIRE_TINY_FOLDER(w.models);
  // The valid empty block after the odd one would earn a reply of its own; its absence from the
  // output shows that the worker stops at the first bad count.
  const ChildResult r = w.run(w.models, test::floatBlock(std::vector<float>(7, 0.1f)) + test::floatBlock({}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "READY\n" + kSentinel);
  EXPECT_EQ(r.err, startupLine(w.models) + "vora-mlx: PCM stereo phải có số mẫu chẵn, nhận 7\n");
}

TEST(DemucsMode, ASeparationErrorEndsTheWorkerWithItsText) {
  WorkerWorld w;
  REQUIRE_TINY_FOLDER(w.models);
  // A consistent one-channel network: it builds, but the stereo mix fails its first pass.
  nlohmann::json config = test::demucsConfigJson("htdemucs", test::DemucsShape::tiny);
  config["audio_channels"] = 1;
  // The weights are generated from the changed configuration, so their shapes agree with it and
  // the model loads. These files replace the stereo ones just written.
  test::writeModelFiles(w.models, "htdemucs", config, test::demucsWeights(config, 1));
  const ChildResult r = w.run(w.models, test::floatBlock(randomValues(200, 4)));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "READY\n" + kSentinel);
  // The start-up line begins with the same prefix, so the last occurrence is the one that starts
  // the failure line.
  const std::string failure = r.err.substr(r.err.rfind("vora-mlx: "));
  EXPECT_TRUE(failure.starts_with("vora-mlx: tách lỗi: ")) << r.err;
  EXPECT_EQ(std::count(failure.begin(), failure.end(), '\n'), 1);
}

TEST(DemucsMode, DownloadsTheModelIntoTheHubCacheAndReusesItWhenTheHubIsDown) {
  WorkerWorld w;
  // Kept apart from w.root, so the worker's local search cannot find these files and has to ask
  // the hub.
  TempFolder published;
  REQUIRE_TINY_FOLDER(published.path());
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  test::FakeHubRepo repo("acme/tiny-demucs", commit);
  repo.addFile("htdemucs.safetensors", test::readFile(published / "htdemucs.safetensors"), true);
  repo.addFile("htdemucs_config.json", test::readFile(published / "htdemucs_config.json"));
  const std::vector<float> request = randomValues(40, 5);
  const std::vector<float> expected = expectedReply(published.path(), request);
  // This is the hub cache's own layout: the repository name with its slash written as "--", then a
  // snapshot folder named after the commit.
  const std::filesystem::path snapshot = w.root / "hub-cache/models--acme--tiny-demucs/snapshots" / commit;
  w.setEnv("DEMUCS_MLX_SORVEN_MODEL_REPO", "acme/tiny-demucs");
  {
    // The server lives only inside this block, so nothing answers at its address during the second
    // run.
    test::LocalHttpServer server(repo.handler());
    // The base address is known only once the server has started, so the repository learns it
    // here, before the worker makes a request.
    repo.setStorageBase(server.baseUrl());
    w.setEnv("HF_ENDPOINT", server.baseUrl());
    const ChildResult r = w.run(w.models, test::floatBlock(request));
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.out.starts_with("READY\n")) << r.err;
    const auto got = replies(r.out, 6);
    ASSERT_EQ(got.size(), 1u);
    expectClose(got[0], expected);
    EXPECT_FALSE(server.requests().empty());
    EXPECT_EQ(test::readFile(snapshot / "htdemucs_config.json"), test::readFile(published / "htdemucs_config.json"));
  }
  // Nothing listens any more: the cached snapshot serves.
  w.setEnv("HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(test::LocalHttpServer::unusedPort()));
  // w.models still holds no model and the endpoint is closed, so a correct reply here has to come
  // from the cache filled by the first run.
  const ChildResult r = w.run(w.models, test::floatBlock(request));
  EXPECT_EQ(r.status, 0) << r.err;
  const auto got = replies(r.out, 6);
  ASSERT_EQ(got.size(), 1u);
  expectClose(got[0], expected);
}

}  // namespace
}  // namespace vora
