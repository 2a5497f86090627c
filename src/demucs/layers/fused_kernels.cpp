#include "demucs/layers/fused_kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "demucs/layers/group_norm_kernel.h"
#include "demucs/layers/group_norms.h"
#include "demucs/layers/layer_error.h"
#include "platform/parallel_rows.h"
#include "mx/ops.h"
#include "mx/tiles.h"

namespace demucs {

bool hasMetal() {
  // The array layer runs on the CPU only; there is no GPU device to test for.
  static const bool value = false;
  return value;
}

namespace {

void checkGroupNormInput(const mx::array& x, int numGroups) {
  if (x.ndim() < 2) {
    throw LayerError("group norm needs an input with at least 2 axes, got " + mx::shape_string(x.shape()));
  }
  checkGroupNormChannels(x.shape(1), numGroups);
}

}  // namespace

mx::array fusedGroupNormGELU(const mx::array& x, const mx::array& weight, const mx::array& bias, int numGroups,
                             float eps) {
  checkGroupNormInput(x, numGroups);
  // The GPU kernel would apply for groups of at most 32768 elements; without a GPU every size
  // takes the fallback, here as one CPU pass computing its formulas.
  return groupNormKernel(x, weight, bias, numGroups, eps, GroupNormActivation::gelu);
}

mx::array fusedGroupNormGLU(const mx::array& x, const mx::array& weight, const mx::array& bias, int numGroups,
                            float eps) {
  checkGroupNormInput(x, numGroups);
  checkGLUChannels(x.shape(1));
  return groupNormKernel(x, weight, bias, numGroups, eps, GroupNormActivation::glu);
}

// ---- resampling filter ----

const std::array<float, 63>& resampleFIRTaps() {
  static const std::array<float, 63> taps = [] {
    const float halfPi = std::bit_cast<float>(0x3FC90FDAu);  // 1.5707963
    const float twoPi = std::bit_cast<float>(0x40C90FDAu);   // 6.283185
    std::array<float, 63> h{};
    for (int i = 0; i < 63; ++i) {
      float s = 0.5f;
      if (i != 31) {
        const float u = static_cast<float>(i - 31) * halfPi;
        s = (std::sin(u) / u) * 0.5f;
      }
      const float w = 0.5f - std::cos(static_cast<float>(i) * twoPi / 62.0f) * 0.5f;
      h[static_cast<size_t>(i)] = w * s;
    }
    float sum = 0.0f;
    for (float v : h) sum += v;
    for (float& v : h) v /= sum;
    return h;
  }();
  return taps;
}

const mx::array& resampleFIRKernel() {
  static const mx::array kernel(resampleFIRTaps().data(), {63}, mx::float32);
  return kernel;
}

namespace {

constexpr int64_t kTaps = 63;
constexpr int64_t kCentre = 31;
constexpr int64_t kChunk = 8192;  // outputs per task
constexpr int64_t kBlock = 64;    // outputs accumulated together

struct Rows {
  mx::array data;  // contiguous float32 [rows, T]
  int64_t B, C, T;
};

Rows resamplerInput(const mx::array& x, const char* name) {
  if (x.ndim() != 3 || x.shape(2) < 1) {
    throw LayerError(std::string(name) + " expects [B, C, T] with T >= 1, got " + mx::shape_string(x.shape()));
  }
  return Rows{mx::contiguous(mx::astype(x, mx::float32)), x.shape(0), x.shape(1), x.shape(2)};
}

// A float32 array of `shape` that `fill` writes in place, in `dtype`.
mx::array filled(const mx::Shape& shape, mx::Dtype dtype, const std::function<void(float*)>& fill) {
  const mx::array y = mx::make_array(shape, mx::float32, [&](void* data) { fill(static_cast<float*>(data)); });
  return dtype == mx::float32 ? y : mx::astype(y, dtype);
}

// Reflects a position into [0, n) without repeating the edge sample, then clamps (for signals
// shorter than the filter).
inline int64_t reflect(int64_t p, int64_t n) {
  if (p < 0) p = -p;
  if (p >= n) p = 2 * n - 2 - p;
  return std::clamp<int64_t>(p, 0, n - 1);
}

// One row of the up-sampler for output pairs [m0, m1): outputs 2m and 2m + 1.
void upsampleRow(const float* x, int64_t T, const float* tap, int64_t m0, int64_t m1, float* out) {
  const int64_t n = 2 * T;  // length of the zero-stuffed signal
  // Polyphase split: even outputs take the odd taps, odd outputs the even taps, both over
  // x[m − 15 + i] (i ascending is k ascending, the order of the direct sum).
  float oddTaps[31], evenTaps[32];
  for (int i = 0; i < 31; ++i) oddTaps[i] = tap[2 * i + 1];
  for (int i = 0; i < 32; ++i) evenTaps[i] = tap[2 * i];
  auto direct = [&](int64_t j) {
    float acc = 0.0f;
    for (int64_t k = 0; k < kTaps; ++k) {
      const int64_t p = reflect(j + k - kCentre, n);
      if (p % 2 == 0) acc += x[p / 2] * tap[k];
    }
    return 2.0f * acc;
  };
  // Pairs whose taps stay inside the signal need no reflection.
  const int64_t lo = std::max<int64_t>(m0, 16), hi = std::min<int64_t>(m1, T - 16);
  int64_t m = m0;
  for (; m < std::min(m1, lo); ++m) {
    out[2 * m] = direct(2 * m);
    out[2 * m + 1] = direct(2 * m + 1);
  }
  for (; m < hi; m += std::min(kBlock, hi - m)) {
    const int64_t b = std::min(kBlock, hi - m);
    float accE[kBlock] = {}, accO[kBlock] = {};
    const float* base = x + m - 15;
    for (int i = 0; i < 31; ++i) {
      const float t = oddTaps[i];
      for (int64_t q = 0; q < b; ++q) accE[q] += base[q + i] * t;
    }
    for (int i = 0; i < 32; ++i) {
      const float t = evenTaps[i];
      for (int64_t q = 0; q < b; ++q) accO[q] += base[q + i] * t;
    }
    for (int64_t q = 0; q < b; ++q) {
      out[2 * (m + q)] = 2.0f * accE[q];
      out[2 * (m + q) + 1] = 2.0f * accO[q];
    }
  }
  for (; m < m1; ++m) {
    out[2 * m] = direct(2 * m);
    out[2 * m + 1] = direct(2 * m + 1);
  }
}

// One row of the down-sampler for outputs [j0, j1).
void downsampleRow(const float* x, int64_t T, const float* tap, int64_t j0, int64_t j1, float* out,
                   std::vector<float>& even, std::vector<float>& odd) {
  auto direct = [&](int64_t j) {
    float acc = 0.0f;
    for (int64_t k = 0; k < kTaps; ++k) acc += x[reflect(2 * j + k - kCentre, T)] * tap[k];
    return acc;
  };
  // Outputs whose taps stay inside the signal: 2j − 31 >= 0 and 2j + 31 <= T − 1.
  const int64_t lo = std::max<int64_t>(j0, 16);
  const int64_t hi = std::min<int64_t>(j1, T >= 32 ? (T - 32) / 2 + 1 : 0);
  int64_t j = j0;
  for (; j < std::min(j1, lo); ++j) out[j] = direct(j);
  if (j < hi) {
    // The samples at even and odd positions from pair wb on, so that each tap reads a
    // contiguous run.
    const int64_t wb = lo - 16, span = hi - lo + 32;
    even.assign(static_cast<size_t>(span), 0.0f);
    odd.assign(static_cast<size_t>(span), 0.0f);
    for (int64_t i = 0; i < span; ++i) {
      const int64_t p = 2 * (wb + i);
      if (p < T) even[static_cast<size_t>(i)] = x[p];
      if (p + 1 < T) odd[static_cast<size_t>(i)] = x[p + 1];
    }
    for (; j < hi; j += std::min(kBlock, hi - j)) {
      const int64_t b = std::min(kBlock, hi - j);
      float acc[kBlock] = {};
      for (int64_t k = 0; k < kTaps; ++k) {
        // x[2(j + q) + k − 31]: an odd position for even k, an even one for odd k.
        const float* src = (k % 2 == 0) ? odd.data() + (j + k / 2 - 16 - wb) : even.data() + (j + (k - 1) / 2 - 15 - wb);
        const float t = tap[k];
        for (int64_t q = 0; q < b; ++q) acc[q] += src[q] * t;
      }
      for (int64_t q = 0; q < b; ++q) out[j + q] = acc[q];
    }
  }
  for (; j < j1; ++j) out[j] = direct(j);
}

}  // namespace

mx::array metalResample2x(const mx::array& input) {
  const Rows r = resamplerInput(input, "metalResample2x");
  const int64_t rows = r.B * r.C, T = r.T;
  const float* x = r.data.data<float>();
  const float* tap = resampleFIRTaps().data();
  const int64_t chunks = (T + kChunk - 1) / kChunk;
  return filled({r.B, r.C, 2 * T}, input.dtype(), [&](float* out) {
    mx::detail::parallel_work(rows * chunks, rows * T * 64, [&](int64_t b, int64_t e) {
      for (int64_t task = b; task < e; ++task) {
        const int64_t row = task / chunks, c = task % chunks;
        upsampleRow(x + row * T, T, tap, c * kChunk, std::min(T, (c + 1) * kChunk), out + row * 2 * T);
      }
    });
  });
}

mx::array metalResampleHalf(const mx::array& input) {
  const Rows r = resamplerInput(input, "metalResampleHalf");
  const int64_t rows = r.B * r.C, T = r.T, Tout = (T + 1) / 2;
  const float* x = r.data.data<float>();
  const float* tap = resampleFIRTaps().data();
  const int64_t chunks = (Tout + kChunk - 1) / kChunk;
  return filled({r.B, r.C, Tout}, input.dtype(), [&](float* out) {
    mx::detail::parallel_work(rows * chunks, rows * Tout * 64, [&](int64_t b, int64_t e) {
      std::vector<float> even, odd;
      for (int64_t task = b; task < e; ++task) {
        const int64_t row = task / chunks, c = task % chunks;
        downsampleRow(x + row * T, T, tap, c * kChunk, std::min(Tout, (c + 1) * kChunk), out + row * Tout, even,
                      odd);
      }
    });
  });
}

// ---- inverse-STFT overlap-add ----

mx::array ISTFTOverlapAddKernel::operator()(const mx::array& windowed, const mx::array& windowSq,
                                            const mx::array& params) const {
  if (params.ndim() != 1 || params.size() != 7 || params.dtype() != mx::int32) {
    throw LayerError("fused_istft_overlap_add: params must be 7 int32 values, got " +
                     mx::shape_string(params.shape()));
  }
  const mx::array p = mx::contiguous(params);
  const int32_t* pv = p.data<int32_t>();
  const int64_t frames = pv[0], nFFT = pv[1], hop = pv[2], rawLength = pv[3], length = pv[4],
                centerOffset = pv[5], N = pv[6];
  if (frames < 1) throw LayerError("fused_istft_overlap_add: needs at least one frame");
  if (nFFT < 1 || hop < 1 || length < 0 || centerOffset < 0 || N < 0) {
    throw LayerError("fused_istft_overlap_add: invalid params");
  }
  if (windowed.size() != N * frames * nFFT || windowSq.size() != nFFT) {
    throw LayerError("fused_istft_overlap_add: inputs " + mx::shape_string(windowed.shape()) + " and " +
                     mx::shape_string(windowSq.shape()) + " do not match the params");
  }
  const mx::array frameData = mx::contiguous(mx::astype(windowed, mx::float32));
  const mx::array sqData = mx::contiguous(mx::astype(windowSq, mx::float32));
  const float* w = frameData.data<float>();
  const float* sq = sqData.data<float>();
  const float floorValue = std::bit_cast<float>(0x322BCC77u);  // 1e-8

  // Frames covering raw position r: f·hop <= r < f·hop + nFFT, clipped to [0, frames).
  auto firstFrame = [&](int64_t r) { return r >= nFFT ? (r - nFFT + hop) / hop : int64_t{0}; };
  auto lastFrame = [&](int64_t r) { return std::min(r / hop, frames - 1); };
  // Adds `source` (indexed by offset in the frame) over the raw range [r0, r1) to acc, frame by
  // frame in ascending order: per position, the same order as a sum over its frames.
  auto overlapAdd = [&](const float* source, int64_t frameStride, int64_t r0, int64_t r1, float* acc) {
    const int64_t end = std::min(r1, rawLength);
    if (r0 >= end) return;
    for (int64_t f = firstFrame(r0); f <= lastFrame(end - 1); ++f) {
      const int64_t a = std::max(r0, f * hop), b = std::min(end, f * hop + nFFT);
      const float* src = source + f * frameStride;
      for (int64_t r = a; r < b; ++r) acc[r - r0] += src[r - f * hop];
    }
  };

  // The window envelope is the same for every row.
  std::vector<float> den(static_cast<size_t>(length), 0.0f);
  overlapAdd(sq, 0, centerOffset, centerOffset + length, den.data());
  for (float& d : den) d = std::max(d, floorValue);

  const int64_t chunk = 16384;
  const int64_t chunks = (length + chunk - 1) / chunk;
  return filled({N * length}, windowed.dtype(), [&](float* out) {
    mx::detail::parallel_work(N * chunks, N * length * 4, [&](int64_t b, int64_t e) {
      for (int64_t task = b; task < e; ++task) {
        const int64_t o = task / chunks, c = task % chunks;
        const int64_t k0 = c * chunk, k1 = std::min(length, k0 + chunk);
        float* acc = out + o * length + k0;
        std::fill(acc, acc + (k1 - k0), 0.0f);
        overlapAdd(w + o * frames * nFFT, nFFT, k0 + centerOffset, k1 + centerOffset, acc);
        for (int64_t k = k0; k < k1; ++k) acc[k - k0] /= den[static_cast<size_t>(k)];
      }
    });
  });
}

const ISTFTOverlapAddKernel& getISTFTOverlapAddKernel() {
  static const ISTFTOverlapAddKernel kernel;
  return kernel;
}

}  // namespace demucs
