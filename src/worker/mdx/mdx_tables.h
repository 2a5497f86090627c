// The constant tables and sizes of an MDX-Net model, computed once from its configuration.
// Pure functions on host vectors; the model wraps their results in arrays.
#pragma once

#include <cstdint>
#include <vector>

#include "worker/mdx/mdx_config.h"

namespace vora {

// Sizes that follow from a configuration, after checking the limits the model relies on.
struct MdxGeometry {
  int64_t chunk = 0;   // samples per chunk: hop × (dim_t − 1)
  int64_t frames = 0;  // STFT frames per chunk: dim_t
  int64_t nBins = 0;   // bins of a full real FFT: n_fft / 2 + 1
  int64_t stride = 0;  // chunk stride: integer part of (1 − overlap) × chunk in 32-bit float
};

// Checks the configuration and returns its sizes. Throws MdxError naming the offending value
// when dim_t differs from segment_size, n_fft or hop is not positive, dim_f is below 1 or above
// the bin count, the chunk exceeds 2^31 − 1 samples, the useful length chunk − 2 × (n_fft / 2)
// or the chunk stride is below 1.
MdxGeometry mdxGeometry(const MdxConfig& cfg);

// Chunk stride for a chunk of C samples: (1 − overlap) × C in 32-bit float, truncated toward
// zero. Values beyond 2^62 are held at 2^62 (any stride at or above the padded length gives one
// chunk). Not positive when the overlap is 1 or more.
int64_t chunkStride(float overlap, int64_t C);

// Periodic Hann window of length n: 0.5 − 0.5 cos(2πk / n), computed in double.
std::vector<float> periodicHann(int64_t n);

// Symmetric Hann window of length L (0 at both ends; a single 0 for L = 1).
std::vector<float> symmetricHann(int64_t L);

// Frame index table [frames × nFft]: entry j × nFft + t is the chunk sample feeding tap t of
// frame j, mirrored once about the first and the last sample.
std::vector<int32_t> frameIndexTable(int64_t frames, int64_t nFft, int64_t hop, int64_t chunk);

// Per-sample reciprocal of the overlap-added squared window over the kept range, floored.
std::vector<float> inverseEnvelope(const std::vector<float>& window, int64_t frames, int64_t hop,
                                   int64_t chunk);

// dim_f values: 0 for bins 0, 1 and 2, else 1.
std::vector<float> lowCutMask(int64_t dimF);

}  // namespace vora
