// Short-time Fourier transform and its inverse for the hybrid networks: periodic Hann window,
// reflection padding when centred, windowed frames, unscaled real FFT forward; standard inverse
// real FFT (1/nFFT), windowed overlap-add divided by the summed squared window. Immutable after
// construction; may be used from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mx/array.h"

namespace demucs {

// A spectrogram as two real arrays of the same shape: [B, C, bins, frames] or
// [B, S, C, bins, frames].
struct DemucsComplexSpectrogram {
  mx::array real;
  mx::array imag;
  // Optionally the same values as one array [..., 2, bins, frames] (the real parts, then the
  // imaginary parts), of which real and imag are the two halves: producers that hold the parts
  // that way (stft, the hybrid networks' spec and mask) set it, consumers that want them that
  // way (istft, magnitude) read it instead of joining the parts again. Code that replaces a part
  // must reset it; one whose shape does not match the parts is ignored.
  std::optional<mx::array> planes{};
};

// z's parts as [..., 2, bins, frames]: its planes when set and of that shape, else the parts
// stacked. Needs parts of rank 2 or more and of one shape (mx::error otherwise).
mx::array joinedPlanes(const DemucsComplexSpectrogram& z);

class DemucsSpectralPair {
 public:
  // Throws LayerError unless nFFT >= 1 and hopLength >= 1.
  DemucsSpectralPair(int64_t nFFT, int64_t hopLength, bool center);

  // x [B, C, T] -> [B, C, freqBins, frames] float32, frames = max(0, (T' − nFFT) / hop + 1)
  // with T' = T + nFFT (centred; reflection padding of nFFT/2 on both sides) or T.
  // Throws LayerError when x does not have 3 axes, when centring needs T > nFFT/2, or when
  // T' < nFFT.
  DemucsComplexSpectrogram stft(const mx::array& x) const;

  // A rank-4 or rank-5 spectrogram with freqBins bins -> signals [..., length] in the element
  // type of the inverse-transformed frames. Positions the frames do not reach are zero.
  // Throws LayerError when the parts differ in shape, the rank or the bins do not fit, there
  // is no frame, or a kernel parameter passes the signed 32-bit range.
  mx::array istft(const DemucsComplexSpectrogram& z, int64_t length) const;

  // istft of z with `before` zero frames put in front and `after` behind, its bins the lowest
  // ones (1 ... freqBins of them, the others zero), cut to samples [skip, skip + length): the
  // zero frames and bins are not computed, yet their squared window counts in the
  // normalisation as in the padded inverse. The errors of istft, for the padded spectrogram.
  mx::array istft(const DemucsComplexSpectrogram& z, int64_t length, int64_t before, int64_t after,
                  int64_t skip) const;

  const int64_t nFFT;
  const int64_t hopLength;
  const int64_t freqBins;
  const bool center;
  const std::vector<float> window;         // nFFT values
  const mx::array windowArray;             // the same as [nFFT] float32
  const std::vector<float> windowSquared;  // nFFT values
};

}  // namespace demucs
