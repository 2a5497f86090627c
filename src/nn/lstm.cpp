#include "nn/lstm.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "mx/fast_math.h"
#include "mx/fused.h"
#include "mx/ops.h"
#include "mx/packed_product.h"
#include "mx/profile.h"
#include "mx/tiles.h"
#include "mx/vector_clones.h"

#if defined(__GNUC__) && !defined(__clang__)
// The 64-byte vector helpers below are always inlined, so no call passes them by value.
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace nn {

namespace {

// Multiply-adds of a step's recurrent product per member of the team that shares the step.
constexpr double kRankStepWork = 1 << 16;

mx::array gateMatrix(int rows, int cols, const char* what) {
  if (rows < 1 || cols < 1) {
    throw Error(std::string("LSTM needs positive sizes, got ") + what + " " + std::to_string(rows) + " x " +
                std::to_string(cols));
  }
  return mx::zeros({int64_t{4} * rows, cols});
}

// Sixteen lanes: one AVX-512 register, two AVX2 registers or four SSE registers. Every lane
// computes the same operations at every width, so each clone gives the same bits.
using Floats = mx::fastmath::Floats16;
using Ints = int32_t __attribute__((vector_size(64)));
constexpr int64_t kLanes = 16;

[[gnu::always_inline]] inline Floats splat(float v) { return Floats{} + v; }

using mx::fastmath::load16;
using mx::fastmath::store16;

// exp: round-to-nearest by the 1.5·2^23 trick, a degree-6 polynomial on [−ln2/2, ln2/2] and the
// exponent assembled from bits; relative error about 2 ulp, arguments clamped to [−87, 88].
[[gnu::always_inline]] inline Floats exp16(Floats x) {
  x = x > -87.0f ? x : splat(-87.0f);  // a NaN becomes the lower bound
  x = x < 88.0f ? x : splat(88.0f);
  const Floats magic = splat(12582912.0f);  // 1.5·2^23
  const Floats n = (x * std::bit_cast<float>(0x3FB8AA3Bu) + magic) - magic;
  Floats r = x - n * std::bit_cast<float>(0x3F318000u);  // ln2 high part
  r = r - n * std::bit_cast<float>(0xB95E8083u);         // ln2 low part
  Floats p = splat(1.9875691500e-4f);
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = ((p * r) * r + r) + 1.0f;
  // n holds an integer, so the conversion is exact.
  const Ints e = (__builtin_convertvector(n, Ints) + 127) << 23;
  return p * std::bit_cast<Floats>(e);
}

[[gnu::always_inline]] inline Floats sigmoid16(Floats v) { return 1.0f / (1.0f + exp16(0.0f - v)); }

// tanh through exp of −2|v|, which never overflows; the sign is put back from v.
[[gnu::always_inline]] inline Floats tanh16(Floats v) {
  const Ints bits = std::bit_cast<Ints>(v);
  const Ints sign = bits & std::bit_cast<int32_t>(0x80000000u);
  const Floats e = exp16(std::bit_cast<Floats>(bits ^ sign) * -2.0f);
  const Floats t = (1.0f - e) / (1.0f + e);
  return std::bit_cast<Floats>(std::bit_cast<Ints>(t) | sign);
}

// One step of the cell for one sequence over U units. The pre-activation of gate g (i, f, g, o)
// of unit u is x[g·xs + u], plus r[g·rs + u] when r is given; the cell states c [U] are updated
// in place and the hidden states written to h [U]. Lanes past U are computed on padding and
// dropped.
VORA_VECTOR_CLONES void cellRow(const float* x, int64_t xs, const float* r, int64_t rs, int64_t U, float* c,
                                float* h) {
  // Gate g's lanes at xu + g·xgs (plus ru + g·rgs).
  auto gates = [&](const float* xu, int64_t xgs, const float* ru, int64_t rgs, Floats cv, Floats& cOut, Floats& hOut) {
    Floats z[4];
    for (int64_t g = 0; g < 4; ++g) z[g] = ru ? load16(xu + g * xgs) + load16(ru + g * rgs) : load16(xu + g * xgs);
    cOut = sigmoid16(z[1]) * cv + sigmoid16(z[0]) * tanh16(z[2]);
    hOut = sigmoid16(z[3]) * tanh16(cOut);
  };
  int64_t u = 0;
  for (; u + kLanes <= U; u += kLanes) {
    Floats cv, hv;
    gates(x + u, xs, r ? r + u : nullptr, rs, load16(c + u), cv, hv);
    store16(c + u, cv);
    store16(h + u, hv);
  }
  if (u < U) {
    const int64_t rest = U - u;
    float xb[4][kLanes] = {}, rb[4][kLanes] = {}, cb[kLanes] = {}, hb[kLanes];
    for (int64_t g = 0; g < 4; ++g) {
      std::copy(x + g * xs + u, x + g * xs + U, xb[g]);
      if (r) std::copy(r + g * rs + u, r + g * rs + U, rb[g]);
    }
    std::copy(c + u, c + U, cb);
    Floats cv, hv;
    // The padded gates sit kLanes apart.
    gates(xb[0], kLanes, r ? rb[0] : nullptr, kLanes, load16(cb), cv, hv);
    store16(cb, cv);
    store16(hb, hv);
    std::copy(cb, cb + rest, c + u);
    std::copy(hb, hb + rest, h + u);
  }
}

}  // namespace

LSTM::LSTM(int inputSize, int hiddenSize_, bool withBias)
    : Wx(gateMatrix(hiddenSize_, inputSize, "input")), Wh(gateMatrix(hiddenSize_, hiddenSize_, "hidden")) {
  if (withBias) bias = mx::zeros({int64_t{4} * hiddenSize_});
  registerParameter("Wx", Wx);
  registerParameter("Wh", Wh);
  if (bias) registerParameter("bias", *bias);
}

mx::array LSTM::operator()(const mx::array& input) const {
  mx::profile::Scope timed("lstm");
  const bool batched = input.ndim() == 3;
  if (!batched && input.ndim() != 2) {
    throw Error("LSTM expects [N, L, C] or [L, C], got " + mx::shape_string(input.shape()));
  }
  const mx::array x = batched ? input : mx::expand_dims(input, 0);
  const int64_t N = x.shape(0);   // sequences
  const int64_t L = x.shape(1);   // steps
  const int64_t H = Wh.shape(1);  // hidden size
  const int64_t G = 4 * H;        // gate rows
  // The recurrent products' share; the input projection reports its own.
  mx::profile::flops(2.0 * static_cast<double>(N * L) * static_cast<double>(G) * static_cast<double>(H));

  // Input projection of every step at once: [N, L, 4H].
  const mx::array xw = mx::contiguous(mx::fast::linear(mx::astype(x, mx::float32), Wx, bias));
  const mx::array wh = mx::contiguous(mx::astype(Wh, mx::float32));  // [4H, H]
  const float* xwData = xw.data<float>();
  const float* whData = wh.data<float>();

  // The hidden units are shared out among a team of threads: each member keeps the recurrent
  // weight of its units' four gates (a slice small enough to stay in its core's cache from step
  // to step), computes their gates for every sequence and updates their cells, and the team meets
  // once per step, when the whole hidden state of the step is known. The team is as large as the
  // step's product allows at kRankStepWork multiply-adds or more per member.
  const double stepWork = static_cast<double>(N) * static_cast<double>(H) * static_cast<double>(G);
  const auto members = static_cast<int64_t>(std::clamp(stepWork / kRankStepWork, 1.0, static_cast<double>(H)));

  // Hidden states of the previous and the current step, [N, H] each, and the sequences' states
  // of every step, [N, L, H].
  std::vector<float> states(static_cast<size_t>(2 * N * H), 0.0f);
  mx::array y = mx::make_array({N, L, H}, mx::float32, [&](void* data) {
    float* out = static_cast<float*>(data);
    mx::detail::parallel_team(members, [&](int64_t rank, int64_t size, mx::detail::TeamBarrier& barrier) {
      const int64_t u0 = H * rank / size, u1 = H * (rank + 1) / size, U = u1 - u0;  // this member's units
      // The recurrent weight of the units' gates as one packed [H, 4U] matrix: column g·U + u is
      // gate g of unit u0 + u.
      std::vector<float> rows(static_cast<size_t>(4 * U * H));
      for (int64_t g = 0; g < 4; ++g)
        std::copy(whData + (g * H + u0) * H, whData + (g * H + u1) * H, rows.begin() + g * U * H);
      std::vector<float> w(static_cast<size_t>(mx::detail::packed_size(H, 4 * U)));
      mx::detail::pack_columns(H, 4 * U, rows.data(), H, true, w.data());
      std::vector<float> hh(static_cast<size_t>(N * 4 * U)), c(static_cast<size_t>(N * U), 0.0f);
      for (int64_t t = 0; t < L; ++t) {
        const float* previous = states.data() + (t % 2) * N * H;
        float* current = states.data() + ((t + 1) % 2) * N * H;
        // With zero initial state the first step has no recurrent term.
        if (t > 0 && U > 0) mx::detail::packed_product(N, 4 * U, H, previous, H, w.data(), hh.data(), 4 * U);
        for (int64_t n = 0; n < N && U > 0; ++n) {
          cellRow(xwData + (n * L + t) * G + u0, H, t > 0 ? hh.data() + n * 4 * U : nullptr, U, U, c.data() + n * U,
                  current + n * H + u0);
          std::copy(current + n * H + u0, current + n * H + u1, out + (n * L + t) * H + u0);
        }
        if (!barrier.wait()) return;
      }
    });
  });
  if (input.dtype() != mx::float32 && mx::is_floating_point(input.dtype())) y = mx::astype(y, input.dtype());
  return batched ? y : mx::squeeze(y, 0);
}

}  // namespace nn
