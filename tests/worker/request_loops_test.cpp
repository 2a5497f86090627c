// The roformer and wav2vec request loops, run in a child process over pipes with stand-in
// models (small arrays only, so the child computes without thread pools).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mx/mx.h"
#include "support/child_process.h"
#include "support/float_block.h"
#include "worker/missing_weight.h"
#include "worker/request_loops.h"

namespace vora {
namespace {

using test::ChildResult;
using test::RunOptions;

// Runs the loop in a child whose stdin holds all of input, so the loop sees end of input after the
// last block and its exit status, stdout and stderr can be checked.
ChildResult runLoop(std::function<void()> loop, const std::string& input) {
  RunOptions options;
  options.input = input;
  return test::runFunction(std::move(loop), options);
}

// Taking a vector lets the tests pass plain brace lists of numbers.
std::string block(std::vector<float> values) { return test::floatBlock(values); }

// Starts at offset 0 because the loops themselves write no readiness line. Bytes that form no
// whole block, such as a sentinel, fail the expectation.
std::vector<std::vector<float>> replies(const std::string& out) {
  std::vector<std::vector<float>> blocks;
  size_t offset = 0;
  while (auto block = test::takeFloatBlock(out, offset)) blocks.push_back(*block);
  EXPECT_EQ(offset, out.size());
  return blocks;
}

// Stand-in for the roformer's compiled function: checks the shape it is given, returns
// 10 × x + row index, as float16 (the reply must still be float32).
mx::array roformerStandIn(const mx::array& x) {
  // The loop must pass [1, rows, 4]. Any other shape throws here, which ends the child with an
  // error instead of a reply.
  if (x.ndim() != 3 || x.shape(0) != 1 || x.shape(2) != 4) throw std::runtime_error("bad shape " + mx::shape_string(x.shape()));
  // Row indices shaped [1, rows, 1] spread over the four columns, so swapped or repeated rows
  // would change the reply.
  mx::array rows = mx::reshape(mx::arange(0.0, static_cast<double>(x.shape(1)), 1.0), {1, x.shape(1), 1});
  return mx::astype(x * mx::array(10.0f) + rows, mx::float16);
}

TEST(RoformerLoop, ServesRowsAndChecksTheCount) {
  const std::vector<float> twoRows = {1, 2, 3, 4, 5, 6, 7, 8};
  ChildResult r = runLoop([] { roformerLoop(4, roformerStandIn); },
                          test::floatBlock(twoRows) + test::floatBlock({}) + block({0.5f, 0, 0, 0}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // In the second row 5 becomes 10 × 5 + 1 = 51. The empty request gets an empty block of its own,
  // and the next request starts again at row 0.
  const std::vector<std::vector<float>> want = {{10, 20, 30, 40, 51, 61, 71, 81}, {}, {5, 0, 0, 0}};
  EXPECT_EQ(replies(r.out), want);

  struct Case {
    int64_t rowSize;
    std::vector<float> values;
    std::string err;
  };
  // 9 leaves a remainder and 3 is less than one row. A row size of 0 refuses every count tried,
  // even 0, and must do so without dividing by it.
  const std::vector<Case> cases = {
      {4, std::vector<float>(9, 1.0f), "vora-mlx: đầu vào 9 phần tử, không chia hết cho 4\n"},
      {4, std::vector<float>(3, 1.0f), "vora-mlx: đầu vào 3 phần tử, không chia hết cho 4\n"},
      {0, {}, "vora-mlx: đầu vào 0 phần tử, không chia hết cho 0\n"},
      {0, std::vector<float>(4, 1.0f), "vora-mlx: đầu vào 4 phần tử, không chia hết cho 0\n"},
  };
  for (const Case& c : cases) {
    // A good request first where the row size admits one: the failure comes after its reply.
    const int64_t rowSize = c.rowSize;
    const std::vector<float> good(4, 2.0f);
    // With a row size of 0 no request can succeed, so the refused one comes first.
    const std::string before = rowSize > 0 ? test::floatBlock(good) : "";
    ChildResult f = runLoop([rowSize] { roformerLoop(rowSize, roformerStandIn); }, before + test::floatBlock(c.values));
    EXPECT_EQ(f.status, 1) << c.err;
    EXPECT_EQ(f.err, c.err);
    const std::string replied = rowSize > 0 ? test::floatBlock(std::vector<float>{20, 20, 20, 20}) : "";
    // The earlier reply must arrive whole, followed by the sentinel and nothing else.
    EXPECT_EQ(f.out, replied + "\xFF\xFF\xFF\xFF") << c.err;
  }
}

TEST(Wav2vecLoop, ServesAnyCount) {
  // Stand-in: [N] -> [N, 2] logits (x, −x).
  auto forward = [](const mx::array& x) {
    if (x.ndim() != 1) throw std::runtime_error("bad shape");
    // Stacking on axis 1 puts x and −x side by side, so the flat reply alternates them: 1.5, −1.5,
    // −2, 2 and so on.
    return mx::stack({x, mx::negative(x)}, 1);
  };
  ChildResult r = runLoop([forward] { wav2vecLoop(forward); },
                          block({1.5f, -2, 3}) + test::floatBlock({}) + block({7}));
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::vector<float>> want = {{1.5f, -1.5f, -2, 2, 3, -3}, {}, {7, -7}};
  EXPECT_EQ(replies(r.out), want);
}

// Three kinds of exception from the model each get their own message, but all end with status 1
// and a bare sentinel.
TEST(ModelLoops, ModelFailuresEndTheWorker) {
  struct Case {
    const char* what;
    std::function<mx::array(const mx::array&)> model;
    std::string err;
  };
  // The array error comes from multiplying an input of length 2 by a 3 × 3 matrix. Its expected
  // text stops at the colon because the library's own wording follows.
  const std::vector<Case> cases = {
      {"missing weight", [](const mx::array&) -> mx::array { throw MissingWeight("a.b.weight"); },
       "vora-mlx: thiếu trọng số a.b.weight\n"},
      {"array error", [](const mx::array& x) { return mx::matmul(x, mx::zeros({3, 3})); }, "vora-mlx: lỗi tính toán: "},
      {"other error", [](const mx::array&) -> mx::array { throw std::runtime_error("hỏng"); },
       "vora-mlx: lỗi mô hình: hỏng\n"},
  };
  for (const Case& c : cases) {
    // Copied so that the lambda holds the model by value instead of a reference into the table.
    auto model = c.model;
    ChildResult r = runLoop([model] { wav2vecLoop(model); }, block({1, 2}));
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "\xFF\xFF\xFF\xFF") << c.what;
    // Compares only as many characters as the case gives, which allows for the open-ended array
    // error.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.what << ": " << r.err;
  }
}

// The numbers are block count and row size for the roformer, and block count, dim and vocabulary
// size for wav2vec. The returned text has no line break.
TEST(ModelLoops, StartupLines) {
  EXPECT_EQ(roformerStartupLine("/m/ro", 6, 2050), "vora-mlx: roformer /m/ro, 6 khối, 2050 phần tử/khung, GPU Metal");
  EXPECT_EQ(wav2vecStartupLine("/m/w", 12, 768, 32, "float16"),
            "vora-mlx: wav2vec /m/w, 12 khối, dim 768, 32 lớp, float16, GPU Metal");
}

}  // namespace
}  // namespace vora
