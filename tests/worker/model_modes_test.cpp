// The "roformer" and "wav2vec" modes driven over real pipes, as the parent application drives
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "mx/mx.h"
#include "support/child_process.h"
#include "support/container_writer.h"
#include "support/float_block.h"
#include "support/model_folders.h"
#include "support/temp_folder.h"
#include "worker/roformer/roformer.h"
#include "worker/wav2vec/wav2vec2.h"

namespace vora {
namespace {

using test::ChildResult;
using test::RunOptions;
using test::TempFolder;

// Four 0xFF bytes expected as the last output of a run that ends with status 1. The explicit
// length keeps this a byte string of exactly four.
const std::string kSentinel("\xFF\xFF\xFF\xFF", 4);

// Hands the child its whole stdin up front, so several requests are simply concatenated blocks,
// and the tests read all the replies from one captured stdout once the child has ended.
ChildResult runMode(const std::string& mode, const std::filesystem::path& dir, const std::string& input,
                    const test::EnvChanges& env = {}) {
  RunOptions options;
  options.args = {mode, dir.string()};
  options.input = input;
  options.env = env;
  options.timeLimit = std::chrono::seconds(300);
  return test::runProgram(test::workerProgram(), options);
}

// Decodes blocks from offset until no whole one is left; the loop relies on takeFloatBlock moving
// offset forward. Callers pass 6 to skip "READY\n" and must cut off the sentinel first, or its
// bytes would count as leftovers.
std::vector<std::vector<float>> replies(const std::string& out, size_t offset) {
  std::vector<std::vector<float>> blocks;
  while (auto block = test::takeFloatBlock(out, offset)) blocks.push_back(*block);
  EXPECT_EQ(offset, out.size()) << "bytes after the last whole reply";
  return blocks;
}

// The fixed seed makes the input repeatable, so the child and the in-process model can be given
// identical values.
std::vector<float> randomValues(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> v(n);
  for (float& e : v) e = d(rng);
  return v;
}

// Row size 2,050: mono bands of 1,000 and 25 bins.
RoformerConfig wideRowConfig() {
  RoformerConfig c;
  c.dim = 4;
  c.depth = 1;
  c.heads = 2;
  c.dim_head = 2;
  c.stereo = false;
  // Each bin takes two values per channel, so one channel gives (1000 + 25) × 2 = 2050 values per
  // row.
  c.freqs_per_bands = {1000, 25};
  c.mask_estimator_depth = 1;
  c.time_transformer_depth = 1;
  c.freq_transformer_depth = 1;
  return c;
}

// Three requests in one run: 4100 values are two rows, 0 values are no rows, and 4101 leaves a
// remainder of 1. The first two must be answered before the third ends the worker.
TEST(RoformerMode, AnswersWholeRowsAndRefusesACountThatIsNoMultiple) {
  TempFolder dir;
  const RoformerConfig c = wideRowConfig();
  test::writeRoformerFolder(dir.path(), c, 3);
  const std::vector<float> twoRows = randomValues(4100, 1);
  const ChildResult r = runMode("roformer", dir.path(),
                                test::floatBlock(twoRows) + test::floatBlock({}) +
                                    test::floatBlock(randomValues(4101, 2)));
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.out.substr(0, 6), "READY\n");
  // Six bytes of readiness line plus four of sentinel. On shorter output the unsigned subtractions
  // below would wrap.
  ASSERT_GE(r.out.size(), 10u);
  EXPECT_EQ(r.out.substr(r.out.size() - 4), kSentinel);
  const std::vector<std::vector<float>> got = replies(r.out.substr(0, r.out.size() - 4), 6);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].empty());  // a count of 0 is T = 0

  // The same model in this process gives the same values.
  Roformer model(dir.path());
  // Exact equality rather than a tolerance: both sides load the same folder and run the same
  // compiled path on the same shape.
  EXPECT_EQ(got[0], model.compiled()(mx::array(twoRows, {1, 2, 2050})).to_float_vector());

  // The whole of stderr is compared, so any additional line would fail the test. The startup line
  // comes first, then the refusal with the count and the row size.
  EXPECT_EQ(r.err, "vora-mlx: roformer " + dir.path().string() +
                       ", 1 khối, 2050 phần tử/khung, GPU Metal\n"
                       "vora-mlx: đầu vào 4101 phần tử, không chia hết cho 2050\n");
}

TEST(RoformerMode, ContainerWeightsWithTheKeyLineAndTwoStems) {
  TempFolder dir;
  RoformerConfig c = wideRowConfig();
  // (1 + 2) × 2 = 6, so the 18 values below make three frames.
  c.freqs_per_bands = {1, 2};  // row size 6
  c.num_stems = 2;
  c.use_pope = true;
  test::writeRoformerFolder(dir.path(), c, 8, test::WeightsFile::boxed);
  const std::vector<float> rows = randomValues(18, 4);
  // With boxed weights the key line goes first on stdin, ahead of any request block.
  const ChildResult r =
      runMode("roformer", dir.path(), test::keyLine(test::testKey()) + test::floatBlock(rows));
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.substr(0, 6), "READY\n");
  const std::vector<std::vector<float>> got = replies(r.out, 6);
  ASSERT_EQ(got.size(), 1u);
  // Built from weights generated in memory, not read from the folder. Config and seed 8 must match
  // the folder written above for the results to be equal.
  Roformer model(c, test::roformerWeights(c, 8));
  EXPECT_EQ(got[0], model.compiled()(mx::array(rows, {1, 3, 6})).to_float_vector());
  EXPECT_EQ(got[0].size(), 2u * 3u * 6u);  // stem 0's frames, then stem 1's
}

// A missing tensor does not stop the model from opening, so READY still appears; the failure comes
// when the first request needs the weight.
TEST(RoformerMode, MissingTensorEndsTheWorkerAtTheFirstRequest) {
  TempFolder dir;
  RoformerConfig c = wideRowConfig();
  c.freqs_per_bands = {1, 2};
  test::writeRoformerFolder(dir.path(), c, 3);
  mx::ArrayMap w = test::roformerWeights(c, 3);
  w.erase("layers_0.freq_transformer.layers_0.attn.to_gates.bias");
  // Replaces the complete weights file written above with one that lacks the erased tensor; the
  // configuration in the folder stays valid.
  mx::save_safetensors((dir.path() / "roformer.safetensors").string(), w);
  const ChildResult r = runMode("roformer", dir.path(), test::floatBlock(randomValues(6, 1)));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "READY\n" + kSentinel);
  EXPECT_NE(r.err.find("vora-mlx: thiếu trọng số layers_0.freq_transformer.layers_0.attn.to_gates.bias\n"),
            std::string::npos)
      << r.err;
}

// With no bands the row size is 0. Even an empty request is refused then, although a count of 0 is
// accepted for any model that has bands.
TEST(RoformerMode, NoBandsRefusesEveryRequestOnTheRowSize) {
  TempFolder dir;
  RoformerConfig c = wideRowConfig();
  c.freqs_per_bands = {};
  test::writeRoformerFolder(dir.path(), c, 3);
  const ChildResult r = runMode("roformer", dir.path(), test::floatBlock({}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "READY\n" + kSentinel);
  EXPECT_NE(r.err.find("vora-mlx: đầu vào 0 phần tử, không chia hết cho 0\n"), std::string::npos) << r.err;
}

Wav2VecConfig tinyWav2Vec() {
  Wav2VecConfig c;
  c.dim = 4;
  c.layers = 1;
  c.heads = 2;
  c.vocab = 3;
  c.eps = 1e-5f;
  // Each layer turns n steps into (n − kernel) / stride + 1, rounded down. 12 samples give 5 steps
  // and then 2 frames; 2 samples are fewer than the first kernel of 3 and give none.
  c.fe_kernels = {3, 2};
  c.fe_strides = {2, 2};
  c.pos_kernel = 2;
  c.pos_groups = 2;
  return c;
}

// Unlike the roformer mode there is no row size to divide by, so an odd count such as 41 is served
// as it is.
TEST(Wav2VecMode, AnswersAnyCountWithLogitsPerFrame) {
  TempFolder dir;
  const Wav2VecConfig c = tinyWav2Vec();
  test::writeWav2VecFolder(dir.path(), c, 2);
  const std::vector<float> odd = randomValues(41, 1), even = randomValues(12, 2);
  const ChildResult r = runMode("wav2vec", dir.path(), test::floatBlock(odd) + test::floatBlock(even));
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.substr(0, 6), "READY\n");
  const std::vector<std::vector<float>> got = replies(r.out, 6);
  ASSERT_EQ(got.size(), 2u);
  // Seed 2 must match the folder above, since the reply is compared bit for bit with this model's
  // output.
  Wav2Vec2 model(c, test::wav2vecWeights(c, 2), std::nullopt);
  EXPECT_EQ(got[0], model.forward(mx::array(odd, {41})).to_float_vector());
  EXPECT_EQ(got[0].size(), 10u * 3u);  // 41 samples: 20 steps after layer 0, 10 frames after layer 1
  // Two frames of three logits, one per vocabulary entry.
  EXPECT_EQ(got[1].size(), 2u * 3u);
  EXPECT_EQ(r.err, "vora-mlx: wav2vec " + dir.path().string() + ", 1 khối, dim 4, 3 lớp, float32, GPU Metal\n");
}

TEST(Wav2VecMode, ComputeTypeInTheStartupLineAndContainerWeights) {
  TempFolder dir;
  test::writeWav2VecFolder(dir.path(), tinyWav2Vec(), 2, mx::float16, test::WeightsFile::boxed);
  const std::string key = test::keyLine(test::testKey());
  // The stored weights are float16 in both runs. The variable decides the reported compute type:
  // "1" gives float32 and "0" gives float16.
  for (const auto& [env, name] : {std::pair{"1", "float32"}, std::pair{"0", "float16"}}) {
    // Each pass starts a new child, so the key line has to be sent again.
    const ChildResult r = runMode("wav2vec", dir.path(), key + test::floatBlock(randomValues(30, 1)),
                                  {{"VORA_W2V_FP32", std::string(env)}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(std::string(", 3 lớp, ") + name + ", GPU Metal\n"), std::string::npos) << r.err;
    EXPECT_EQ(replies(r.out, 6).size(), 1u);
  }
}

// The length is only checked when a request arrives, so the readiness line is already out when the
// worker fails.
TEST(Wav2VecMode, InputTooShortEndsTheWorkerWithOneLine) {
  TempFolder dir;
  test::writeWav2VecFolder(dir.path(), tinyWav2Vec(), 2);
  const ChildResult r = runMode("wav2vec", dir.path(), test::floatBlock(randomValues(2, 1)));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "READY\n" + kSentinel);
  // Skips the startup line. Without any newline find returns npos, and adding 1 wraps to 0, so the
  // whole text is checked instead.
  const std::string last = r.err.substr(r.err.find('\n') + 1);
  EXPECT_EQ(last.rfind("vora-mlx: ", 0), 0u) << last;
  EXPECT_NE(last.find("quá ngắn"), std::string::npos) << last;
  // One newline means the error is a single line with nothing after it.
  EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1);
}

// The folder is empty, so opening the model fails and stdout holds the sentinel alone, with no
// READY before it.
TEST(ModelModes, MissingConfigurationFailsBeforeTheReadinessLine) {
  for (const char* mode : {"roformer", "wav2vec"}) {
    TempFolder dir;
    const ChildResult r = runMode(mode, dir.path(), "");
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_EQ(r.out, kSentinel) << mode;
    // Only the prefix is fixed here; the rest of the message is left open.
    EXPECT_EQ(r.err.rfind("vora-mlx: mở model lỗi: ", 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace vora
