// Branch-free float exp and erf for the element loops of kernels. Written only with
// operations that vectorise (no calls, no table look-ups), so a loop applying them runs in SIMD
// registers; every step is a plain IEEE float operation, so a value is the same at every vector
// width. Any thread may call them. The clamps are compares that trap by default: a loop using
// these vectorises only in a file built with -fno-trapping-math (set per file in src/CMakeLists.txt).
//
// expApprox(x): e^x for x in [−87, 88] with a relative error below 1.5e-7, about one unit in the
// last place (inputs outside are clamped to that range; NaN is not handled).
// erfApprox(x): the error function by the five-term rational-exponential formula (Abramowitz &
// Stegun 7.1.26, 1.5e-7 in exact arithmetic); in float its absolute error against std::erf stays
// below 5e-7 everywhere (largest near |x| = 0.07, where 1 − poly·e^(−x²) cancels).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace mx::fastmath {

[[gnu::always_inline]] inline float expApprox(float x) {
  const float lo = std::bit_cast<float>(0xC2AE0000u);      // -87
  const float hi = std::bit_cast<float>(0x42B00000u);      // 88
  const float log2e = std::bit_cast<float>(0x3FB8AA3Bu);   // 1.442695
  const float ln2hi = std::bit_cast<float>(0x3F317200u);   // 0.693145751953125, exact in k·ln2hi
  const float ln2lo = std::bit_cast<float>(0x35BFBE8Eu);   // ln 2 − ln2hi
  const float magic = std::bit_cast<float>(0x4B400000u);   // 1.5·2^23: adding it rounds to an integer
  x = std::min(std::max(x, lo), hi);
  // x = k·ln 2 + r with k = round(x / ln 2), |r| <= ln 2 / 2.
  const float shifted = x * log2e + magic;
  const float k = shifted - magic;
  const int32_t ki = std::bit_cast<int32_t>(shifted) - std::bit_cast<int32_t>(magic);
  const float r = (x - k * ln2hi) - k * ln2lo;
  // Taylor series of e^r to r^7 (truncation below 3e-9 on that interval).
  float p = std::bit_cast<float>(0x39500D01u);  // 1/5040
  p = p * r + std::bit_cast<float>(0x3AB60B61u);  // 1/720
  p = p * r + std::bit_cast<float>(0x3C088889u);  // 1/120
  p = p * r + std::bit_cast<float>(0x3D2AAAABu);  // 1/24
  p = p * r + std::bit_cast<float>(0x3E2AAAABu);  // 1/6
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  // 2^k by its exponent bits; k >= −126, so the scale stays a normal number.
  return p * std::bit_cast<float>((ki + 127) << 23);
}

[[gnu::always_inline]] inline float erfApprox(float x) {
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  const uint32_t sign = bits & 0x80000000u;
  // |x|, held at 9: beyond it erf is 1 in float, and the tail poly·e^(−x²) would fall below the
  // smallest normal float, which costs a slow assist on every operation that meets it.
  const float a = std::min(std::bit_cast<float>(bits ^ sign), 9.0f);
  const float t = 1.0f / (1.0f + std::bit_cast<float>(0x3EA7BA05u) * a);  // 0.3275911
  float poly = std::bit_cast<float>(0x3F87DC22u);  // 1.061405429
  poly = poly * t + std::bit_cast<float>(0xBFBA00E3u);  // -1.453152027
  poly = poly * t + std::bit_cast<float>(0x3FB5F0E3u);  // 1.421413741
  poly = poly * t + std::bit_cast<float>(0xBE91A98Eu);  // -0.284496736
  poly = poly * t + std::bit_cast<float>(0x3E827906u);  // 0.254829592
  poly = poly * t;
  const float e = 1.0f - poly * expApprox(-(a * a));
  return std::bit_cast<float>(std::bit_cast<uint32_t>(e) ^ sign);
}

// Sixteen float lanes (one AVX-512 register, two AVX2 or four SSE registers), for kernels that
// write their loops in vectors.
using Floats16 = float __attribute__((vector_size(64)));

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
// Always inlined, so no call passes the vector by value.
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
// Sixteen floats read from or written to p, at any alignment.
[[gnu::always_inline]] inline Floats16 load16(const float* p) {
  Floats16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store16(float* p, Floats16 v) { std::memcpy(p, &v, sizeof v); }

// The largest of `start` and x[0 ..< n], sixteen lanes at a time: a NaN in x is passed over, a
// NaN start stays.
[[gnu::always_inline]] inline float max16(const float* x, int64_t n, float start) {
  float top = start;
  int64_t i = 0;
  if (n >= 16) {
    Floats16 acc = load16(x);
    for (i = 16; i + 16 <= n; i += 16) {
      const Floats16 v = load16(x + i);
      acc = v > acc ? v : acc;
    }
    for (int j = 0; j < 16; ++j) top = acc[j] > top ? acc[j] : top;
  }
  for (; i < n; ++i) top = x[i] > top ? x[i] : top;
  return top;
}

// expApprox on sixteen lanes, each lane computing exactly what the scalar form does.
[[gnu::always_inline]] inline Floats16 expApprox(Floats16 x) {
  using Ints16 = int32_t __attribute__((vector_size(64)));
  const float lo = std::bit_cast<float>(0xC2AE0000u);
  const float hi = std::bit_cast<float>(0x42B00000u);
  const float log2e = std::bit_cast<float>(0x3FB8AA3Bu);
  const float ln2hi = std::bit_cast<float>(0x3F317200u);
  const float ln2lo = std::bit_cast<float>(0x35BFBE8Eu);
  const float magic = std::bit_cast<float>(0x4B400000u);
  const Floats16 los = Floats16{} + lo, his = Floats16{} + hi;
  x = x < los ? los : x;  // std::max(x, lo)
  x = his < x ? his : x;  // std::min(x, hi)
  const Floats16 shifted = x * log2e + magic;
  const Floats16 k = shifted - magic;
  const Ints16 ki = std::bit_cast<Ints16>(shifted) - std::bit_cast<int32_t>(magic);
  const Floats16 r = (x - k * ln2hi) - k * ln2lo;
  Floats16 p = Floats16{} + std::bit_cast<float>(0x39500D01u);
  p = p * r + std::bit_cast<float>(0x3AB60B61u);
  p = p * r + std::bit_cast<float>(0x3C088889u);
  p = p * r + std::bit_cast<float>(0x3D2AAAABu);
  p = p * r + std::bit_cast<float>(0x3E2AAAABu);
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  return p * std::bit_cast<Floats16>((ki + 127) << 23);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace mx::fastmath
