// The per-level plan of the hybrid transformer network: kernels, strides, paddings, channel
// widths and frequency rows of each level, derived from its configuration. Shared by the
// configuration's limits and the graph construction so that both see the same numbers.
#pragma once

#include <cstdint>
#include <vector>

#include "demucs/networks/htdemucs_config.h"

namespace demucs {

struct HTDemucsLevel {
  int64_t index = 0;
  bool freq = true;       // a frequency level (its bookkeeping rows > 1)
  int64_t freqs = 0;      // bookkeeping frequency rows before the level (decides kernel and kind)
  int64_t kernel = 0;     // spectral kernel: kernelSize, the rows themselves, or 2·timeStride
  int64_t stride = 0;     // spectral stride
  bool padded = true;     // false on a frequency level whose rows are at most kernelSize
  int64_t pad = 0;        // kernel / 4 when padded, else 0
  bool norm = false;      // index >= normStarts
  int64_t chinZ = 0;      // spectral encoder input width
  int64_t choutZ = 0;     // spectral encoder output width
  int64_t decOutZ = 0;    // spectral decoder output width (S·ac·2 at level 0)
  int64_t chin = 0;       // time encoder input width
  int64_t chout = 0;      // time encoder output width
  int64_t decOut = 0;     // time decoder output width (S·ac at level 0)
  int64_t rowsIn = 0;     // actual frequency rows entering the spectral encoder
  int64_t rowsOut = 0;    // rows it gives: (rowsIn + 2·pad − kernel) / stride + 1
};

// The levels 0 ... depth − 1. Needs depth, stride, kernelSize, timeStride, channels, growth,
// audioChannels >= 1 and nFFT >= 4 (checkLimits checks these first). Throws
// DemucsError::unsupportedModelBackend when a width, a kernel or a weight's element count does
// not fit the layers' sizes.
std::vector<HTDemucsLevel> htdemucsLevels(const HTDemucsRuntimeConfig& c);

// Rows of the frequency embedding: max(1, (nFFT / 2) / stride) (stride >= 1).
int64_t htdemucsFreqEmbCount(const HTDemucsRuntimeConfig& c);

}  // namespace demucs
