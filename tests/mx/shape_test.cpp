/*
 * Checks the array shape, slicing, indexing and view operations against values worked out by hand
 * or by plain index loops. Inputs are mostly filled with 0, 1, 2, ..., so an element's value is
 * its own row-major position and a wrong result shows which element was read. Results are compared
 * as flat row-major lists with tolerance 0, because these operations move elements without
 * arithmetic. Bad arguments must raise an error, which shows up as non-empty text from error_text.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "helpers.h"
#include "mx/mx.h"

namespace {

using mxtest::all_close;
using mxtest::error_text;

std::vector<float> iota_values(int64_t n) {
  std::vector<float> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

mx::array iota_array(const mx::Shape& shape) { return mx::array(iota_values(mx::count_of(shape)), shape); }

struct SliceCase {
  int64_t start, stop, step;
  std::vector<float> want;  // indices into arange(7), as a Python slice gives them
};

TEST(Slicing, OneAxisFollowsPythonSlices) {
  // Negative bounds first have 7 added, and bounds still outside the axis are then clamped. In {6,
  // -8, -1} the stop becomes -1, just before element 0, so 0 is included; a stop written as -1
  // would mean index 6 and select nothing.
  const std::vector<SliceCase> cases = {
      {1, 5, 1, {1, 2, 3, 4}},   {-3, 100, 1, {4, 5, 6}},       {5, 1, -2, {5, 3}},
      {6, -8, -1, {6, 5, 4, 3, 2, 1, 0}}, {0, 7, 3, {0, 3, 6}}, {-100, 2, 1, {0, 1}},
      {4, 4, 1, {}},             {-1, -8, -3, {6, 3, 0}},       {2, 0, 1, {}},
      {100, -100, -2, {6, 4, 2, 0}},
  };
  auto a = iota_array({7});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ":" + std::to_string(c.stop) + ":" + std::to_string(c.step));
    EXPECT_TRUE(all_close(mx::slice(a, {c.start}, {c.stop}, {c.step}), c.want, 0));
    EXPECT_TRUE(all_close(mx::slice_axis(a, 0, c.start, c.stop, c.step), c.want, 0));
  }
  EXPECT_NE(error_text([&] { mx::slice(a, {0}, {3}, {0}); }), "");
}

TEST(Slicing, SeveralAxesAndUpdates) {
  auto a = iota_array({3, 4, 5});
  // On axis 1 the stop -5 lies before the start of the 4 columns, so stepping by -2 from 3 gives
  // columns 3 and 1. With rows 1 and 2 and depths 0, 2 and 4 the shape is {2, 2, 3}.
  auto s = mx::slice(a, {1, 3, 0}, {3, -5, 5}, {1, -2, 2});
  ASSERT_EQ(s.shape(), (mx::Shape{2, 2, 3}));
  std::vector<float> want;
  for (int i : {1, 2})
    for (int j : {3, 1})
      for (int k : {0, 2, 4}) want.push_back(static_cast<float>(i * 20 + j * 5 + k));
  EXPECT_TRUE(all_close(s, want, 0));

  auto upd = mx::array({100, 101, 102, 103}, {2, 2, 1});
  // The exclusive stop 0 on axis 1 still leaves columns 3 and 1, matching the update's shape {2,
  // 2, 1}. The value 100 lands at [0, 3, 1], flat position 16, and 101 at [0, 1, 1], position 6.
  auto u = mx::slice_update(a, upd, {0, 3, 1}, {3, 0, 2}, {2, -2, 1});
  auto got = u.to_float_vector();
  auto expect = iota_values(60);
  // Rows 0 and 2, columns 3 and 1 (walking backwards), depth 1.
  int n = 0;
  for (int i : {0, 2})
    for (int j : {3, 1}) expect[i * 20 + j * 5 + 1] = 100.0f + n++;
  EXPECT_TRUE(all_close(got, expect, 0));
  EXPECT_TRUE(all_close(a, iota_values(60), 0)) << "the source must stay unchanged";
}

struct StridedCase {
  mx::Shape shape;
  mx::Strides strides;
  int64_t offset;
};

TEST(Slicing, AsStridedReadsTheRowMajorElements) {
  auto a = iota_array({4, 5});  // 20 elements, read through a transposed view below
  auto t = mx::transpose(a);    // row-major order of t differs from a's storage
  const std::vector<StridedCase> cases = {
      {{4, 6}, {3, 1}, 0},   // overlapping frames
      {{3, 2}, {1, 4}, 5},   // column walk with an offset
      {{2, 3}, {-2, 1}, 4},  // a negative stride
      {{5}, {0}, 19},        // broadcast of the last element
  };
  // The flat values of t begin 0, 5, 10, 15, 1, so reading a's storage directly instead of t's
  // row-major order would fail here.
  for (const auto& src : {a, t}) {
    auto flat = src.to_float_vector();
    for (const auto& c : cases) {
      SCOPED_TRACE(mx::shape_string(c.shape) + " " + mx::shape_string(c.strides));
      std::vector<float> want;
      std::vector<int64_t> idx(c.shape.size(), 0);
      for (int64_t n = 0; n < mx::count_of(c.shape); ++n) {
        int64_t e = c.offset;
        for (size_t d = 0; d < idx.size(); ++d) e += idx[d] * c.strides[d];
        want.push_back(flat[e]);
        for (int d = static_cast<int>(idx.size()) - 1; d >= 0; --d) {
          if (++idx[d] < c.shape[d]) break;
          idx[d] = 0;
        }
      }
      EXPECT_TRUE(all_close(mx::as_strided(src, c.shape, c.strides, c.offset), want, 0));
    }
  }
  // The highest position read here is 3 * 5 + 5 = 20, one past the last element at 19.
  EXPECT_NE(error_text([&] { mx::as_strided(a, {4, 6}, {5, 1}, 0); }), "");   // last frame overruns
  EXPECT_NE(error_text([&] { mx::as_strided(a, {2, 2}, {-1, 1}, 0); }), "");  // walks before the start
  EXPECT_NE(error_text([&] { mx::as_strided(a, {2}, {1}, 19); }), "");
}

TEST(ShapeOps, TransposePadConcatenateSplit) {
  auto a = iota_array({2, 3, 4});
  // Result axis n is the source axis listed at n, so p[k, i, j] is a[i, j, k], whose value is i *
  // 12 + j * 4 + k.
  auto p = mx::transpose(a, {2, 0, 1});
  ASSERT_EQ(p.shape(), (mx::Shape{4, 2, 3}));
  std::vector<float> want;
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) want.push_back(static_cast<float>(i * 12 + j * 4 + k));
  EXPECT_TRUE(all_close(p, want, 0));
  EXPECT_NE(error_text([&] { mx::transpose(a, {0, 0, 1}); }), "");

  // Each pair is the padding before and after one axis: one row above and two columns to the right
  // turn {2, 3} into {3, 5}.
  auto padded = mx::pad(mx::array({1, 2, 3, 4, 5, 6}, {2, 3}), {{1, 0}, {0, 2}}, -1.0f);
  EXPECT_TRUE(all_close(padded, {-1, -1, -1, -1, -1, 1, 2, 3, -1, -1, 4, 5, 6, -1, -1}, 0));
  auto pad_h = mx::pad(mx::ones({1, 2}, mx::float16), std::vector<int>{-1}, {1}, {1}, 0.5f);
  EXPECT_EQ(pad_h.dtype(), mx::float16);
  EXPECT_TRUE(all_close(pad_h, {0.5f, 1, 1, 0.5f}, 0));

  auto c = mx::concatenate({iota_array({2, 1}), mx::full({2, 2}, 9.0f)}, 1);
  EXPECT_TRUE(all_close(c, {0, 9, 9, 1, 9, 9}, 0));
  EXPECT_NE(error_text([&] { mx::concatenate({iota_array({2, 1}), iota_array({3, 1})}, 1); }), "");
  auto st = mx::stack({iota_array({2}), mx::full({2}, 5.0f)}, 1);
  EXPECT_TRUE(all_close(st, {0, 5, 1, 5}, 0));

  // A Shape gives the cut positions, so {2, 5} yields the ranges 0-1, 2-4 and 5-6. A plain integer
  // gives the number of equal parts, so 7 elements cannot be split in 2.
  auto parts = mx::split(iota_array({7}), mx::Shape{2, 5});
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_TRUE(all_close(parts[0], {0, 1}, 0));
  EXPECT_TRUE(all_close(parts[1], {2, 3, 4}, 0));
  EXPECT_TRUE(all_close(parts[2], {5, 6}, 0));
  auto equal = mx::split(iota_array({2, 6}), 3, 1);
  ASSERT_EQ(equal.size(), 3u);
  EXPECT_TRUE(all_close(equal[2], {4, 5, 10, 11}, 0));
  EXPECT_NE(error_text([&] { mx::split(iota_array({7}), 2); }), "");

  EXPECT_TRUE(all_close(mx::repeat(mx::array({1, 2}), 2, 0), {1, 1, 2, 2}, 0));
  EXPECT_TRUE(all_close(mx::tile(mx::array({1, 2}), {2}), {1, 2, 1, 2}, 0));
  EXPECT_EQ(mx::expand_dims(a, {0, -1}).shape(), (mx::Shape{1, 2, 3, 4, 1}));
  EXPECT_EQ(mx::squeeze(mx::zeros({1, 3, 1})).shape(), (mx::Shape{3}));
  EXPECT_NE(error_text([&] { mx::squeeze(a, 0); }), "");
  EXPECT_EQ(mx::flatten(a, 1, 2).shape(), (mx::Shape{2, 12}));
  EXPECT_EQ(mx::reshape(a, {-1, 6}).shape(), (mx::Shape{4, 6}));
  EXPECT_EQ(mx::moveaxis(a, 0, -1).shape(), (mx::Shape{3, 4, 2}));
  EXPECT_TRUE(all_close(mx::broadcast_to(mx::array({1, 2}), {2, 2}), {1, 2, 1, 2}, 0));
  EXPECT_NE(error_text([&] { mx::broadcast_to(mx::array({1, 2}), {3}); }), "");
}

TEST(Gather, TakeAlongAnAxisChecksEveryIndex) {
  auto a = iota_array({3, 4});
  mx::array idx(std::vector<int32_t>{3, 0, 3, 1, 2, 2}, {2, 3});
  // The index shape replaces the axis taken from: {3, 4} with {2, 3} indices on axis 1 gives {3,
  // 2, 3}.
  auto t = mx::take(a, idx, 1);
  ASSERT_EQ(t.shape(), (mx::Shape{3, 2, 3}));
  std::vector<float> want;
  for (int r = 0; r < 3; ++r)
    for (int i : {3, 0, 3, 1, 2, 2}) want.push_back(static_cast<float>(r * 4 + i));
  EXPECT_TRUE(all_close(t, want, 0));
  EXPECT_TRUE(all_close(mx::take(a, 2, 0), {8, 9, 10, 11}, 0));
  EXPECT_TRUE(all_close(mx::take(a, mx::astype(mx::array({2.0f, 0.0f}), mx::int64), 0), {8, 9, 10, 11, 0, 1, 2, 3}, 0));
  // 4 is one past the end of the axis, and -1 is refused rather than counted from the end. The bad
  // index stands second, so checking the first one alone is not enough.
  for (int32_t bad : {4, -1, 1 << 30}) {
    SCOPED_TRACE(bad);
    mx::array b(std::vector<int32_t>{0, bad}, {2});
    EXPECT_NE(error_text([&] { mx::take(a, b, 1); }), "");
  }
  EXPECT_NE(error_text([&] { mx::take(a, 3, 0); }), "");
  EXPECT_NE(error_text([&] { mx::take(a, mx::array({1.0f}), 0); }), "");

  mx::array along(std::vector<int32_t>{1, 0, 3, 2, 0, 0}, {3, 2});
  // Each row picks with its own indices: row 1 holds 4 to 7 and takes columns 1 * 3 and 2, giving
  // 7 and 6.
  EXPECT_TRUE(all_close(mx::take_along_axis(a, along, 1), {1, 0, 7, 6, 8, 8}, 0));
  EXPECT_NE(error_text([&] { mx::take_along_axis(a, mx::array(std::vector<int32_t>{4}, {1, 1}), 1); }), "");
}

TEST(Views, FloatPairsAndComplex) {
  auto pairs = mx::array({1, 2, 3, 4, 5, 6}, {1, 6});
  auto z = mx::view(pairs, mx::complex64);
  ASSERT_EQ(z.shape(), (mx::Shape{1, 3}));
  EXPECT_TRUE(all_close(mx::real(z), {1, 3, 5}, 0));
  EXPECT_TRUE(all_close(mx::imag(z), {2, 4, 6}, 0));
  EXPECT_TRUE(mxtest::arrays_close(mx::view(z, mx::float32), pairs, 0));
  // A view of a transposed array reinterprets its row-major order.
  auto tz = mx::view(mx::transpose(mx::array({1, 2, 3, 4}, {2, 2})), mx::complex64);
  // The transposed values read 1, 3, 2, 4, which pair up as 1 + 3i and 2 + 4i.
  EXPECT_TRUE(all_close(mx::real(tz), {1, 2}, 0));
  EXPECT_TRUE(all_close(mx::imag(tz), {3, 4}, 0));
  EXPECT_NE(error_text([&] { mx::view(mx::zeros({3}), mx::complex64); }), "");
  auto bits = mx::view(mx::array({1.0f}), mx::int32);
  EXPECT_EQ(bits.item<int32_t>(), 0x3F800000);
}

}  // namespace
