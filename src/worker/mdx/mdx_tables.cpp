/*
 * Checks the configuration and computes the constant tables that the transforms and the chunking
 * rely on. mdxGeometry comes first: the limits it enforces keep the table sizes and sample indices
 * valid. frameIndexTable and inverseEnvelope must agree on the frame layout, in which frame j is
 * centred on sample j × hop, since one feeds the forward transform and the other normalises the
 * inverse.
 */
#include "worker/mdx/mdx_tables.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "worker/mdx/mdx_error.h"

namespace vora {
namespace {

constexpr double kTwoPi = 6.283185307179586;
// The largest signed 32-bit value, so that sample positions within a chunk fit the int32 entries
// of frameIndexTable.
constexpr int64_t kMaxChunk = 2147483647;

std::string str(int64_t v) { return std::to_string(v); }

}  // namespace

// The product is truncated: overlap 0.25 with C = 1000 gives 750. An overlap of 1 gives 0, which
// mdxGeometry refuses.
int64_t chunkStride(float overlap, int64_t C) {
  float s = (1.0f - overlap) * static_cast<float>(C);
  if (!(s < 4611686018427387904.0f)) return int64_t{1} << 62;  // also catches NaN: K = 1
  return static_cast<int64_t>(s);
}

MdxGeometry mdxGeometry(const MdxConfig& cfg) {
  if (cfg.dim_t != cfg.segment_size) {
    throw MdxError("cấu hình mdx: dim_t " + str(cfg.dim_t) + " khác segment_size " +
                   str(cfg.segment_size));
  }
  if (cfg.n_fft < 1) throw MdxError("cấu hình mdx: n_fft " + str(cfg.n_fft) + " phải dương");
  if (cfg.hop < 1) throw MdxError("cấu hình mdx: hop " + str(cfg.hop) + " phải dương");
  // The convolution padding k / 2 is a 32-bit argument of the array layer.
  if (cfg.k < 0 || cfg.k > std::numeric_limits<int32_t>::max()) {
    throw MdxError("cấu hình mdx: k " + str(cfg.k) + " ngoài khoảng 0 … 2147483647");
  }
  // A negative overlap puts the chunks further apart than their length: samples in between
  // would never be computed. NaN fails this test too.
  if (!(cfg.overlap >= 0.0f)) {
    char overlap[32];
    std::snprintf(overlap, sizeof overlap, "%.9g", static_cast<double>(cfg.overlap));
    throw MdxError(std::string("cấu hình mdx: overlap ") + overlap + " ngoài khoảng [0, 1)");
  }
  MdxGeometry g;
  g.frames = cfg.dim_t;
  g.nBins = cfg.n_fft / 2 + 1;
  if (cfg.dim_f < 1 || cfg.dim_f > g.nBins) {
    throw MdxError("cấu hình mdx: dim_f " + str(cfg.dim_f) + " ngoài khoảng 1 … " + str(g.nBins) +
                   " (số bin của n_fft " + str(cfg.n_fft) + ")");
  }
  int64_t chunk = 0;
  // A dim_t of 1 gives a chunk of 0, which passes here and is refused by the useful-length check.
  if (__builtin_mul_overflow(cfg.hop, cfg.dim_t - 1, &chunk) || chunk > kMaxChunk) {
    throw MdxError("cấu hình mdx: đoạn hop × (dim_t − 1) = " + str(cfg.hop) + " × " +
                   str(cfg.dim_t - 1) + " vượt 2147483647 mẫu");
  }
  g.chunk = chunk;
  // With hop 1024, dim_t 256 and n_fft 6144 the chunk is 261120 and the useful length 254976. At
  // least 1 useful sample also means that a single reflection in frameIndexTable lands inside the
  // chunk.
  int64_t useful = chunk - 2 * (cfg.n_fft / 2);
  if (useful < 1) {
    throw MdxError("cấu hình mdx: độ dài hữu ích " + str(useful) + " mẫu (đoạn " + str(chunk) +
                   " − 2 × " + str(cfg.n_fft / 2) + ") phải từ 1 trở lên");
  }
  g.stride = chunkStride(cfg.overlap, chunk);
  if (g.stride < 1) {
    char overlap[32];
    std::snprintf(overlap, sizeof overlap, "%.9g", static_cast<double>(cfg.overlap));
    throw MdxError("cấu hình mdx: bước đoạn " + str(g.stride) + " mẫu (overlap " + overlap +
                   ") phải từ 1 trở lên");
  }
  return g;
}

// Divides by n, so the closing zero is left out: n = 4 gives 0, 0.5, 1, 0.5.
std::vector<float> periodicHann(int64_t n) {
  std::vector<float> w(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) {
    w[k] = static_cast<float>(0.5 - 0.5 * std::cos(static_cast<double>(k) * kTwoPi / static_cast<double>(n)));
  }
  return w;
}

// Divides by L − 1, so both ends are zero: L = 5 gives 0, 0.5, 1, 0.5, 0. L = 1 gives a single 0,
// and L below 1 an empty window.
std::vector<float> symmetricHann(int64_t L) {
  std::vector<float> w(static_cast<size_t>(std::max<int64_t>(L, 0)));
  double d = static_cast<double>(std::max<int64_t>(L - 1, 1));
  for (int64_t i = 0; i < L; ++i) {
    w[i] = static_cast<float>(0.5 - 0.5 * std::cos(static_cast<double>(i) * kTwoPi / d));
  }
  return w;
}

// Positions outside the chunk are mirrored without repeating the edge sample. With nFft 4, hop 2
// and chunk 8, frame 0 reads 2, 1, 0, 1 and frame 4 reads 6, 7, 6, 5.
std::vector<int32_t> frameIndexTable(int64_t frames, int64_t nFft, int64_t hop, int64_t chunk) {
  std::vector<int32_t> idx(static_cast<size_t>(frames * nFft));
  for (int64_t j = 0; j < frames; ++j) {
    for (int64_t t = 0; t < nFft; ++t) {
      int64_t s = j * hop + t - nFft / 2;
      if (s < 0) {
        s = -s;
      } else if (s >= chunk) {
        s = 2 * (chunk - 1) - s;
      }
      idx[j * nFft + t] = static_cast<int32_t>(s);
    }
  }
  return idx;
}

std::vector<float> inverseEnvelope(const std::vector<float>& window, int64_t frames, int64_t hop,
                                   int64_t chunk) {
  const int64_t nFft = static_cast<int64_t>(window.size());
  // The last frame starts at (frames − 1) × hop, which equals chunk, so nFft + chunk entries hold
  // every frame exactly.
  std::vector<float> e(static_cast<size_t>(nFft + chunk), 0.0f);
  for (int64_t j = 0; j < frames; ++j) {
    for (int64_t t = 0; t < nFft; ++t) {
      float sq = window[t] * window[t];
      e[j * hop + t] = sq + e[j * hop + t];
    }
  }
  const float floor = std::bit_cast<float>(0x2D2FEBFFu);  // nearest float to 1e-11
  std::vector<float> inv(static_cast<size_t>(chunk));
  // The floor keeps the division finite where the squared windows sum to zero, as at a frame's
  // first sample when no other frame covers it.
  for (int64_t i = 0; i < chunk; ++i) inv[i] = 1.0f / std::max(e[nFft / 2 + i], floor);
  return inv;
}

// Silences the three lowest bins, or all of them when dimF is below 3.
std::vector<float> lowCutMask(int64_t dimF) {
  std::vector<float> m(static_cast<size_t>(dimF), 1.0f);
  for (int64_t b = 0; b < std::min<int64_t>(dimF, 3); ++b) m[b] = 0.0f;
  return m;
}

}  // namespace vora
