#include "demucs/layers/group_norm_kernel.h"

#include <bit>
#include <cmath>
#include <vector>

#include "demucs/layers/parallel_rows.h"
#include "mx/ops.h"

namespace demucs {

namespace {
constexpr int64_t kStatChunk = 1 << 16;  // elements per partial sum
}  // namespace

mx::array groupNormKernel(const mx::array& input, const mx::array& weight, const mx::array& bias, int numGroups,
                          float eps, GroupNormActivation activation) {
  const int64_t B = input.shape(0), C = input.shape(1), G = numGroups;
  const int64_t L = C > 0 && B > 0 ? input.size() / (B * C) : 0;  // positions per channel
  const int64_t cpg = C / G, n = cpg * L;                          // channels and elements per group
  const mx::array xa = mx::contiguous(mx::astype(input, mx::float32));
  const mx::array wa = mx::contiguous(mx::astype(weight, mx::float32));
  const mx::array ba = mx::contiguous(mx::astype(bias, mx::float32));
  const float* x = xa.data<float>();
  const float* w = wa.data<float>();
  const float* b = ba.data<float>();

  // Statistics: partial sums over fixed chunks of each group, combined in chunk order, so the
  // result does not depend on the thread count.
  const int64_t groups = B * G, chunks = std::max<int64_t>(1, (n + kStatChunk - 1) / kStatChunk);
  std::vector<double> partial(static_cast<size_t>(groups * chunks));
  std::vector<float> mean(static_cast<size_t>(groups)), inv(static_cast<size_t>(groups));
  auto chunkRange = [&](int64_t task) {
    const int64_t g = task / chunks, c = task % chunks;
    const int64_t begin = c * kStatChunk, end = std::min(n, begin + kStatChunk);
    return std::tuple{g, begin, end};
  };
  auto combine = [&](int64_t g) {
    double s = 0;
    for (int64_t c = 0; c < chunks; ++c) s += partial[static_cast<size_t>(g * chunks + c)];
    return s;
  };
  parallelRows(groups * chunks, groups * n, [&](int64_t t0, int64_t t1) {
    for (int64_t task = t0; task < t1; ++task) {
      const auto [g, begin, end] = chunkRange(task);
      const float* v = x + g * n;
      double s = 0;
      for (int64_t i = begin; i < end; ++i) s += v[i];
      partial[static_cast<size_t>(task)] = s;
    }
  });
  for (int64_t g = 0; g < groups; ++g) mean[static_cast<size_t>(g)] = static_cast<float>(combine(g) / double(n));
  parallelRows(groups * chunks, groups * n, [&](int64_t t0, int64_t t1) {
    for (int64_t task = t0; task < t1; ++task) {
      const auto [g, begin, end] = chunkRange(task);
      const float* v = x + g * n;
      const double m = mean[static_cast<size_t>(g)];
      double s = 0;
      for (int64_t i = begin; i < end; ++i) s += (v[i] - m) * (v[i] - m);
      partial[static_cast<size_t>(task)] = s;
    }
  });
  for (int64_t g = 0; g < groups; ++g) {
    const float var = static_cast<float>(combine(g) / double(n));
    inv[static_cast<size_t>(g)] = 1.0f / std::sqrt(var + eps);
  }

  // Normalised, weighted value of channel c of item bi at position l.
  auto value = [&](int64_t bi, int64_t c, int64_t l) {
    const size_t g = static_cast<size_t>(bi * G + c / cpg);
    return (x[(bi * C + c) * L + l] - mean[g]) * inv[g] * w[c] + b[c];
  };
  const float sqrt2 = std::bit_cast<float>(0x3FB504F3u);
  const int64_t outC = activation == GroupNormActivation::glu ? C / 2 : C;
  std::vector<float> out(static_cast<size_t>(B * outC * L));
  parallelRows(B * outC, B * outC * L * 8, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const int64_t bi = r / outC, c = r % outC;
      float* o = out.data() + r * L;
      switch (activation) {
        case GroupNormActivation::none:
          for (int64_t l = 0; l < L; ++l) o[l] = value(bi, c, l);
          break;
        case GroupNormActivation::gelu:
          for (int64_t l = 0; l < L; ++l) {
            const float v = value(bi, c, l);
            o[l] = v * (std::erf(v / sqrt2) + 1.0f) / 2.0f;
          }
          break;
        case GroupNormActivation::glu:
          for (int64_t l = 0; l < L; ++l) {
            o[l] = value(bi, c, l) * (1.0f / (1.0f + std::exp(-value(bi, c + outC, l))));
          }
          break;
      }
    }
  });
  mx::Shape shape = input.shape();
  shape[1] = outC;
  mx::array y(out.data(), shape, mx::float32);
  return input.dtype() == mx::float32 || !mx::is_floating_point(input.dtype()) ? y : mx::astype(y, input.dtype());
}

}  // namespace demucs
