/*
 * Checks what a profile recording holds between start and stop: one entry per operation name, with
 * its calls, floating-point operations and seconds. Each test runs small operations on arrays of
 * ones, takes the entries from stop and looks them up by name. The recording is shared state
 * behind free functions, so every start is paired with a stop before the next one begins.
 */
#include <gtest/gtest.h>

#include <thread>

#include "mx/mx.h"
#include "mx/profile.h"

namespace {

// The pointer refers into the given vector, so that vector must outlive it. A null result is
// itself an expected outcome for operations that must not be listed.
const mx::profile::Entry* find(const std::vector<mx::profile::Entry>& entries, const std::string& name) {
  for (const auto& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}

TEST(Profile, CountsOutermostOperationsWithTheirProducts) {
  const mx::array a = mx::ones({8, 16}), b = mx::ones({16, 4});
  mx::profile::start();
  mx::eval(mx::matmul(a, b));
  mx::eval(mx::matmul(a, b));
  mx::eval(mx::add(a, a));
  mx::eval(mx::full({3, 3}, mx::array(2.0f)));  // made of broadcast_to and contiguous
  const auto entries = mx::profile::stop();
  const auto* mm = find(entries, "matmul");
  ASSERT_NE(mm, nullptr);
  EXPECT_EQ(mm->calls, 2);
  // Each of the 8 x 4 outputs takes 16 multiply-adds, counted as two operations each: 1024 per
  // call, 2048 for both.
  EXPECT_DOUBLE_EQ(mm->flops, 2 * 2.0 * 8 * 4 * 16);
  const auto* add = find(entries, "add");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->calls, 1);
  EXPECT_EQ(add->flops, 0);
  // The operations an operation calls inside itself are its own time, not entries of their own.
  ASSERT_NE(find(entries, "full"), nullptr);
  EXPECT_EQ(find(entries, "contiguous"), nullptr);
  EXPECT_EQ(find(entries, "broadcast_to"), nullptr);
  for (const auto& e : entries) EXPECT_GE(e.seconds, 0.0);
}

TEST(Profile, ConvolutionsReportTheirMultiplyAdds) {
  const mx::array x = mx::ones({2, 10, 3}), w = mx::ones({5, 3, 3});  // [N, L, Cin], [Cout, K, Cin]
  mx::profile::start();
  mx::eval(mx::conv1d(x, w, 1, 1));
  mx::eval(mx::conv_transpose1d(x, mx::ones({5, 3, 3}), 2));
  const auto entries = mx::profile::stop();
  ASSERT_NE(find(entries, "conv1d"), nullptr);
  // Padding 1 with a kernel of 3 keeps the length at 10, so 100 outputs each take 9 multiply-adds:
  // 1800 operations.
  EXPECT_DOUBLE_EQ(find(entries, "conv1d")->flops, 2.0 * (2 * 10 * 5) * (3 * 3));
  ASSERT_NE(find(entries, "conv_transpose1d"), nullptr);
  // Counted from the input side: each of 20 input positions feeds 45 weights, again 1800.
  EXPECT_DOUBLE_EQ(find(entries, "conv_transpose1d")->flops, 2.0 * (2 * 10) * (5 * 3 * 3));
}

TEST(Profile, RecordsNothingWhenClosedOrOnOtherThreads) {
  const mx::array a = mx::ones({4});
  mx::eval(mx::add(a, a));  // before any recording
  mx::profile::start();
  std::thread([&] { mx::eval(mx::multiply(a, a)); }).join();
  {
    // The scope must close before stop. While it is open, the add inside counts as part of it and
    // gets no entry.
    mx::profile::Scope outer("outer");
    mx::eval(mx::add(a, a));
  }
  auto entries = mx::profile::stop();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "outer");
  mx::eval(mx::add(a, a));
  mx::profile::start();
  EXPECT_TRUE(mx::profile::stop().empty());  // a new recording starts empty
}

}  // namespace
