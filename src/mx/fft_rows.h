// Real FFTs of rows in caller memory, run on the calling thread: the building block of the
// array layer's own transforms (fft.h), which spread blocks of rows over the backend's threads,
// and of kernels in other layers that transform small blocks inside their own parallel loops
// while the data is in cache. Same scaling as fft.h: forward unscaled, inverse by 1/n.
#pragma once

#include <complex>
#include <cstdint>

namespace mx::detail {

// out[r] = DFT of in[r] for `rows` rows of n samples (row r at in + r·n) into n/2 + 1 bins
// (row r at out + r·(n/2 + 1)); n >= 1. Any thread; throws mx::error when the backend fails.
void rfft_rows(const float* in, int64_t rows, int64_t n, std::complex<float>* out);

// out[r] = inverse DFT of the n/2 + 1 bins in[r] (row r at in + r·(n/2 + 1)), n samples each
// (row r at out + r·n), reading only the real parts of the DC and (even n) Nyquist bins.
void irfft_rows(const std::complex<float>* in, int64_t rows, int64_t n, float* out);

}  // namespace mx::detail
