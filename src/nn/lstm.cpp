#include "nn/lstm.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "mx/ops.h"
#include "mx/profile.h"
#include "mx/tiles.h"

namespace nn {

namespace {

// Multiply-adds of one recurrent product up to which a step stays on the calling thread.
constexpr double kSingleThreadStepWork = 1 << 23;

mx::array gateMatrix(int rows, int cols, const char* what) {
  if (rows < 1 || cols < 1) {
    throw Error(std::string("LSTM needs positive sizes, got ") + what + " " + std::to_string(rows) + " x " +
                std::to_string(cols));
  }
  return mx::zeros({int64_t{4} * rows, cols});
}

// The gate activations on four lanes at once (SSE2, part of every x86-64 processor).
// exp: round-to-nearest by the 1.5·2^23 trick, a degree-6 polynomial on [−ln2/2, ln2/2] and the
// exponent assembled from bits; relative error about 2 ulp, arguments clamped to [−87, 88].
inline __m128 exp4(__m128 x) {
  x = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-87.0f)), _mm_set1_ps(88.0f));
  const __m128 magic = _mm_set1_ps(12582912.0f);  // 1.5·2^23
  const __m128 n = _mm_sub_ps(_mm_add_ps(_mm_mul_ps(x, _mm_set1_ps(std::bit_cast<float>(0x3FB8AA3Bu))), magic), magic);
  __m128 r = _mm_sub_ps(x, _mm_mul_ps(n, _mm_set1_ps(std::bit_cast<float>(0x3F318000u))));  // ln2 high part
  r = _mm_sub_ps(r, _mm_mul_ps(n, _mm_set1_ps(std::bit_cast<float>(0xB95E8083u))));         // ln2 low part
  __m128 p = _mm_set1_ps(1.9875691500e-4f);
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(1.3981999507e-3f));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(8.3334519073e-3f));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(4.1665795894e-2f));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(1.6666665459e-1f));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(5.0000001201e-1f));
  p = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_mul_ps(p, r), r), r), _mm_set1_ps(1.0f));
  const __m128i e = _mm_slli_epi32(_mm_add_epi32(_mm_cvtps_epi32(n), _mm_set1_epi32(127)), 23);
  return _mm_mul_ps(p, _mm_castsi128_ps(e));
}

inline __m128 sigmoid4(__m128 v) {
  const __m128 one = _mm_set1_ps(1.0f);
  return _mm_div_ps(one, _mm_add_ps(one, exp4(_mm_sub_ps(_mm_setzero_ps(), v))));
}

// tanh through exp of −2|v|, which never overflows; the sign is put back from v.
inline __m128 tanh4(__m128 v) {
  const __m128 signBit = _mm_set1_ps(-0.0f);
  const __m128 a = _mm_andnot_ps(signBit, v);
  const __m128 e = exp4(_mm_mul_ps(a, _mm_set1_ps(-2.0f)));
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 t = _mm_div_ps(_mm_sub_ps(one, e), _mm_add_ps(one, e));
  return _mm_or_ps(t, _mm_and_ps(v, signBit));
}

// One step of the cell for one sequence: gates z [4H] (i, f, g, o), state c [H] updated in
// place, hidden state written to h [H]. Lanes past H are computed on padding and dropped.
void cellStep(const float* z, int64_t H, float* c, float* h) {
  int64_t j = 0;
  for (; j + 4 <= H; j += 4) {
    const __m128 i = sigmoid4(_mm_loadu_ps(z + j)), f = sigmoid4(_mm_loadu_ps(z + H + j));
    const __m128 g = tanh4(_mm_loadu_ps(z + 2 * H + j)), o = sigmoid4(_mm_loadu_ps(z + 3 * H + j));
    const __m128 cv = _mm_add_ps(_mm_mul_ps(f, _mm_loadu_ps(c + j)), _mm_mul_ps(i, g));
    _mm_storeu_ps(c + j, cv);
    _mm_storeu_ps(h + j, _mm_mul_ps(o, tanh4(cv)));
  }
  if (j < H) {
    float buf[4][4] = {}, cb[4] = {}, hb[4];
    const int64_t rest = H - j;
    for (int g = 0; g < 4; ++g)
      for (int64_t q = 0; q < rest; ++q) buf[g][q] = z[g * H + j + q];
    for (int64_t q = 0; q < rest; ++q) cb[q] = c[j + q];
    const __m128 i = sigmoid4(_mm_loadu_ps(buf[0])), f = sigmoid4(_mm_loadu_ps(buf[1]));
    const __m128 g = tanh4(_mm_loadu_ps(buf[2])), o = sigmoid4(_mm_loadu_ps(buf[3]));
    const __m128 cv = _mm_add_ps(_mm_mul_ps(f, _mm_loadu_ps(cb)), _mm_mul_ps(i, g));
    _mm_storeu_ps(cb, cv);
    _mm_storeu_ps(hb, _mm_mul_ps(o, tanh4(cv)));
    for (int64_t q = 0; q < rest; ++q) {
      c[j + q] = cb[q];
      h[j + q] = hb[q];
    }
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
  mx::profile::flops(2.0 * static_cast<double>(N * L) * static_cast<double>(G) *
                     static_cast<double>(x.shape(2) + H));

  // Input projection of every step at once: [N, L, 4H].
  mx::array xw = mx::matmul(mx::astype(x, mx::float32), mx::transpose(Wx));
  if (bias) xw = mx::add(xw, *bias);
  xw = mx::contiguous(xw);
  const mx::array whT = mx::contiguous(mx::transpose(Wh));  // [H, 4H]
  const float* xwData = xw.data<float>();

  std::vector<float> out(static_cast<size_t>(N * L * H));
  // The recurrence of sequences [n0, n1): each step adds the recurrent product to the input
  // projection and updates the cell.
  auto recur = [&](int64_t n0, int64_t n1, bool stepOnThisThread) {
    const int64_t M = n1 - n0;
    std::vector<float> h(static_cast<size_t>(M * H), 0.0f);
    std::vector<float> c(static_cast<size_t>(M * H), 0.0f);
    std::vector<float> z(static_cast<size_t>(G));
    std::vector<float> hhBuffer(stepOnThisThread ? static_cast<size_t>(M * G) : 0);
    for (int64_t t = 0; t < L; ++t) {
      // With zero initial state the first step has no recurrent term.
      std::optional<mx::array> hh;
      const float* hhData = nullptr;
      if (t > 0 && stepOnThisThread) {
        mx::detail::gemm(false, false, M, G, H, 1.0f, h.data(), H, whT.data<float>(), G, 0.0f, hhBuffer.data(), G);
        hhData = hhBuffer.data();
      } else if (t > 0) {
        hh = mx::contiguous(mx::matmul(mx::array(h.data(), {M, H}, mx::float32), whT));
        hhData = hh->data<float>();
      }
      for (int64_t m = 0; m < M; ++m) {
        const float* gx = xwData + ((n0 + m) * L + t) * G;
        float* zn = z.data();
        if (hhData) {
          const float* gh = hhData + m * G;
          for (int64_t r = 0; r < G; ++r) zn[r] = gx[r] + gh[r];
        } else {
          for (int64_t r = 0; r < G; ++r) zn[r] = gx[r];
        }
        float* hn = h.data() + m * H;
        cellStep(zn, H, c.data() + m * H, hn);
        std::copy(hn, hn + H, out.data() + ((n0 + m) * L + t) * H);
      }
    }
  };
  // A small step product runs on one thread: spread over the pool, every one of the L steps
  // would wait for all threads, and on a busy machine that wait costs a scheduler time slice.
  // The sequences are independent, so each thread then runs the whole recurrence of its share;
  // so it does too whenever every thread has at least two sequences of its own, whatever the
  // step's size (with fewer, each thread would read the whole recurrent weight per step for one
  // row of the product, which was slower than sharing the product out for wide layers).
  if (static_cast<double>(N) * H * G <= kSingleThreadStepWork || N >= 2 * mx::detail::compute_threads()) {
    mx::detail::parallel_work(N, N * L * G * (H + 8), [&](int64_t n0, int64_t n1) { recur(n0, n1, true); });
  } else {
    recur(0, N, false);
  }
  mx::array y(out.data(), {N, L, H}, mx::float32);
  if (input.dtype() != mx::float32 && mx::is_floating_point(input.dtype())) y = mx::astype(y, input.dtype());
  return batched ? y : mx::squeeze(y, 0);
}

}  // namespace nn
