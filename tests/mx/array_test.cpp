/*
 * Checks array behaviour by reading results back to the host as raw bytes, typed pointers, single
 * items or float vectors. Small inputs with known answers cover layout, element types, promotion,
 * rounding, creation and error texts. Failing calls are wrapped in error_text, where a non-empty
 * result means that an error was raised. The random test sets the generator's seed itself, because
 * that state outlives a single call.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstring>

#include "helpers.h"
#include "mx/mx.h"

namespace {

using mxtest::all_close;
using mxtest::error_text;

TEST(ArrayHostData, BytesRoundTripForEveryElementType) {
  const mx::Dtype types[] = {mx::bool_, mx::uint8,   mx::uint16,   mx::uint32,  mx::uint64,
                             mx::int8,  mx::int16,   mx::int32,    mx::int64,   mx::float16,
                             mx::bfloat16, mx::float32, mx::float64, mx::complex64};
  // Comparing bytes instead of numbers keeps patterns that happen to be NaN from failing the round
  // trip.
  for (mx::Dtype t : types) {
    SCOPED_TRACE(std::string(mx::dtype_name(t)));
    std::vector<unsigned char> bytes(6 * mx::size_of(t));
    // Bool storage gets only 0 and 1. Other types get a wrapping pattern, for example i = 7 gives
    // 270, stored as 14, so misplaced bytes show up.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(t == mx::bool_ ? i % 2 : 37 * i + 11);
    mx::array a(bytes.data(), {2, 3}, t);
    EXPECT_EQ(a.dtype(), t);
    EXPECT_EQ(a.shape(), (mx::Shape{2, 3}));
    EXPECT_EQ(a.nbytes(), bytes.size());
    std::vector<unsigned char> back(bytes.size());
    a.copy_to(back.data());
    EXPECT_EQ(back, bytes);
    // A transposed view reads out in its own row-major order.
    auto tr = mx::transpose(a);
    std::vector<unsigned char> tb(bytes.size());
    tr.copy_to(tb.data());
    const size_t w = mx::size_of(t);
    // Element (r, c) of the [3, 2] view is element (c, r) of the [2, 3] source: r = 1, c = 1
    // compares slot 3 of the view with slot 4 of the source.
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 2; ++c)
        EXPECT_EQ(0, std::memcmp(&tb[(r * 2 + c) * w], &bytes[(c * 3 + r) * w], w));
  }
}

TEST(ArrayHostData, TypedPointersFollowRowMajorOrderOfViews) {
  mx::array a({1, 2, 3, 4, 5, 6}, {2, 3});
  auto t = mx::transpose(a);
  // The pointer must follow the view's order, so handing out the untransposed storage, 1 2 3 4 5
  // 6, would fail here.
  const float* p = t.data<float>();
  EXPECT_EQ((std::vector<float>(p, p + 6)), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  auto c = mx::make_complex(a, mx::negative(a));
  const auto* z = c.data<std::complex<float>>();
  EXPECT_EQ(z[4], std::complex<float>(5, -5));
  // The array is float32, and asking for a pointer of another element type is an error, not a
  // conversion.
  EXPECT_NE(error_text([&] { a.data<int32_t>(); }), "");
  EXPECT_NE(error_text([&] { a.data<uint16_t>(); }), "");
}

TEST(ArrayHostData, ItemAndShapeQueries) {
  EXPECT_EQ(mx::array(7).item<int32_t>(), 7);
  EXPECT_FLOAT_EQ(mx::array(2.5f).item<float>(), 2.5f);
  EXPECT_TRUE(mx::array(true).item<bool>());
  // An int32 -1 has all 32 bits set, so viewed as uint32 it reads 4294967295. The item is fetched
  // as int64_t because int32_t cannot hold that.
  mx::array u(std::vector<int32_t>{-1}, {1});
  EXPECT_EQ(mx::view(u, mx::uint32).item<int64_t>(), 4294967295LL);
  mx::array a = mx::zeros({2, 5, 3});
  // Negative axes count from the end, so -3 names axis 0 here, while 3 is already out of range.
  EXPECT_EQ(a.shape(-1), 3);
  EXPECT_EQ(a.shape(-3), 2);
  EXPECT_NE(error_text([&] { a.shape(3); }), "");
  EXPECT_NE(error_text([&] { a.item<float>(); }), "");
  EXPECT_NE(error_text([&] { mx::array(std::vector<float>{1, 2, 3}, {2, 2}); }), "");
}

TEST(ArrayCounts, RejectNegativeAndOverflowingShapes) {
  // An empty shape is a 0-d array with one element, the empty product. A zero dimension makes the
  // count 0, and 2^32 * 2^32 does not fit in int64_t.
  EXPECT_EQ(mx::count_of({}), 1);
  EXPECT_EQ(mx::count_of({3, 0, 5}), 0);
  EXPECT_NE(error_text([] { mx::count_of({2, -1}); }), "");
  EXPECT_NE(error_text([] { mx::count_of({1LL << 32, 1LL << 32}); }), "");
  EXPECT_EQ(mx::shape_string({2, 3, 4}), "[2, 3, 4]");
}

// Two operands and the result type expected of both their product and their sum.
struct PromotionCase {
  mx::array a;
  mx::array b;
  mx::Dtype want;
};

TEST(ArrayTypes, BinaryPromotionAndWeakFloatScalars) {
  auto f16 = mx::ones({2}, mx::float16), bf16 = mx::ones({2}, mx::bfloat16), f32 = mx::ones({2});
  auto i32 = mx::ones({2}, mx::int32), u8 = mx::ones({2}, mx::uint8), i8 = mx::ones({2}, mx::int8);
  auto b = mx::ones({2}, mx::bool_);
  // A scalar built from a C++ float is weak: it keeps float16 as it is, but turns int32 into
  // float32. float16 and bfloat16 meet in float32 since neither can represent all values of the
  // other, and uint8 with int8 needs int16 to cover -128 to 255.
  std::vector<PromotionCase> cases = {
      {f16, f32, mx::float32},       {f16, mx::array(0.5f), mx::float16},
      {mx::array(0.5f), bf16, mx::bfloat16}, {i32, mx::array(0.5f), mx::float32},
      {i32, f16, mx::float16},       {bf16, f16, mx::float32},
      {b, i32, mx::int32},           {u8, i8, mx::int16},
      {f16, mx::sum(f32), mx::float32},  // a 0-d array of a real type is not weak
      {i32, mx::array(3), mx::int32},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((cases[i].a * cases[i].b).dtype(), cases[i].want);
    EXPECT_EQ((cases[i].a + cases[i].b).dtype(), cases[i].want);
  }
  EXPECT_EQ((i32 / i32).dtype(), mx::float32);
  EXPECT_EQ(mx::less(f16, f32).dtype(), mx::bool_);
}

// Returns the stored float16 pattern, letting callers compare exact bits. One element is 2 bytes,
// which is just what h holds.
uint16_t half_bits(float f) {
  uint16_t h;
  mx::astype(mx::array(std::vector<float>{f}, {1}), mx::float16).copy_to(&h);
  return h;
}

// Rounds to float16 and widens back, giving the value that a float16 intermediate would have.
float round_half(float f) { return mx::astype(mx::array(std::vector<float>{f}, {1}), mx::float16).item<float>(); }

TEST(ArrayTypes, HalfOperationsComputeInFloatAndRoundOnce) {
  // 4096 ones: a sum accumulated in float16 stalls at 2048.
  auto ones = mx::ones({4096}, mx::float16);
  // From 2048 on, neighbouring float16 values are 2 apart, so 2048 + 1 rounds back to 2048.
  // Reaching 4096 needs a wider accumulator.
  auto s = mx::sum(ones);
  EXPECT_EQ(s.dtype(), mx::float16);
  EXPECT_EQ(s.item<float>(), 4096.0f);
  auto m = mx::mean(mx::full({3000}, 1.5f, mx::float16));
  EXPECT_EQ(m.dtype(), mx::float16);
  EXPECT_EQ(m.item<float>(), 1.5f);
  // Element-wise: each operation rounds its float32 result once to float16. Products of
  // float16 values are exact in float32, so the expected bits follow exactly.
  auto xh = mx::astype(mxtest::random_array({257}, 3), mx::float16);
  auto yh = mx::astype(mxtest::random_array({257}, 4), mx::float16);
  auto r = xh * yh + 0.25f;
  ASSERT_EQ(r.dtype(), mx::float16);
  auto xv = xh.to_float_vector(), yv = yh.to_float_vector();
  const uint16_t* bits = r.data<uint16_t>();
  for (size_t i = 0; i < xv.size(); ++i) {
    // The product is rounded before 0.25 is added and the sum is rounded again, matching two
    // separate operations. Rounding only once at the end could give other bits.
    float p = round_half(xv[i] * yv[i]);
    EXPECT_EQ(bits[i], half_bits(p + 0.25f)) << i;
  }
  auto e = mx::exp(xh);
  EXPECT_EQ(e.dtype(), mx::float16);
  std::vector<float> want;
  for (float v : xv) want.push_back(std::exp(v));
  // Not compared bit for bit: rounding to float16's 11 significant bits alone can shift a value by
  // about 0.0005 of its size.
  EXPECT_TRUE(all_close(e, want, 0, 1e-3f));
}

TEST(ArrayErrors, OneLineTextsNamingTheShapes) {
  auto a = mx::zeros({2, 3}), b = mx::zeros({4});
  std::string add = error_text([&] { mx::add(a, b); });
  EXPECT_NE(add.find("[2, 3]"), std::string::npos) << add;
  EXPECT_NE(add.find("[4]"), std::string::npos) << add;
  std::string mm = error_text([&] { mx::matmul(a, mx::zeros({4, 2})); });
  EXPECT_NE(mm.find("[2, 3]"), std::string::npos) << mm;
  EXPECT_NE(mm.find("[4, 2]"), std::string::npos) << mm;
  std::string rs = error_text([&] { mx::reshape(a, {4, 2}); });
  EXPECT_NE(rs.find("[4, 2]"), std::string::npos) << rs;
  // An error raised inside the backend itself.
  std::string pw = error_text([&] { mx::einsum("ij,jk->il", {a, mx::zeros({3, 2})}); });
  // Label l occurs in no operand, so its size is undefined. Only the presence of a message is
  // required, not its wording.
  EXPECT_NE(pw, "");
  for (const auto& text : {add, mm, rs, pw}) EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

TEST(ArrayCreation, RangesAndFills) {
  // The stop value is excluded, so 1.0 to 2.0 in steps of 0.25 gives four values.
  EXPECT_TRUE(all_close(mx::arange(1.0, 2.0, 0.25), {1.0f, 1.25f, 1.5f, 1.75f}, 0));
  auto r = mx::arange(5);
  EXPECT_EQ(r.dtype(), mx::int32);
  EXPECT_EQ((std::vector<int32_t>(r.data<int32_t>(), r.data<int32_t>() + 5)), (std::vector<int32_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(all_close(mx::arange(3.0, 0.0, -1.0), {3, 2, 1}, 0));
  // The fill value broadcasts: {1, 2} is repeated along each row of the [2, 2] result.
  EXPECT_TRUE(all_close(mx::full({2, 2}, mx::array({1.0f, 2.0f})), {1, 2, 1, 2}, 0));
  EXPECT_TRUE(all_close(mx::eye(2), {1, 0, 0, 1}, 0));
  EXPECT_EQ(mx::zeros({0, 3}).size(), 0);
}

TEST(ArrayCreation, RandomIsDeterministicPerSeed) {
  mx::random::seed(42);
  auto a = mx::random::normal({1000});
  auto u = mx::random::uniform(-2.0f, 3.0f, {1000});
  // Reseeding restarts the sequence, so the next normal draw must repeat the first one exactly,
  // despite the uniform draw in between.
  mx::random::seed(42);
  auto b = mx::random::normal({1000});
  EXPECT_TRUE(mxtest::arrays_close(a, b, 0));
  // The mean of 1000 standard normal samples has a standard error of about 0.032 and their
  // deviation one of about 0.022, so both tolerances exceed four standard errors.
  EXPECT_NEAR(mx::mean(a).item<float>(), 0.0f, 0.15f);
  EXPECT_NEAR(mx::std(a, 0).item<float>(), 1.0f, 0.1f);
  // The uniform range is half-open: -2 may occur, 3 may not.
  EXPECT_GE(mx::min(u).item<float>(), -2.0f);
  EXPECT_LT(mx::max(u).item<float>(), 3.0f);
  EXPECT_EQ(mx::random::normal({3}, mx::float16).dtype(), mx::float16);
}

}  // namespace
