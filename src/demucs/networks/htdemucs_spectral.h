// The spectral steps of the hybrid transformer network's pass: the padded transform and its
// inverse (extra reflection padding so that the kept frames line up with hop-sized blocks of
// the input), the complex-as-channels network input and its inverse reshaping, and a
// reflection padding that clamps instead of failing on short signals. Pure functions of their
// arguments; any thread.
#pragma once

#include <cstdint>

#include "demucs/layers/spectral_pair.h"
#include "mx/array.h"

namespace demucs::htdemucs {

// x [B, C, n] -> [B, C, left + n + right]: a gather with the indices min(n − 1, b) for
// b = left ... 1, then 0 ... n − 1, then max(n − 2 − i, 0) for i = 0 ... right − 1, so a signal
// shorter than the padding repeats its edge samples (n = 3, left = right = 4 gives
// 2 2 2 1 | 0 1 2 | 1 0 0 0). Throws LayerError for another rank, negative widths, n = 0 with
// a padding, or more indices than 32 bits hold.
mx::array reflectPad1D3D(const mx::array& x, int64_t left, int64_t right);

// mix [B, C, T], T >= 1 -> [B, C, nFFT/2, le], le = ceil(T / h) with h the pair's hop: the mix
// is reflection-padded by (h/2)·3 on the left and that plus le·h − T on the right, transformed
// (centred), and bins 0 ... nFFT/2 − 1 and frames 2 ... le + 1 are kept.
// Needs a pair built as (nFFT, nFFT / 4, true) with nFFT >= 8.
DemucsComplexSpectrogram spec(const DemucsSpectralPair& spectral, const mx::array& mix);

// A rank-4 or rank-5 spectrogram with nFFT/2 bins and le frames -> signals [..., length]:
// one zero bin is appended and two zero frames put at each end, the inverse transform runs to
// h·ceil(length / h) + 2·pad samples (pad = (h/2)·3) and samples pad ... pad + length − 1 are
// kept. The zero frames still count in the window normalisation, so the first and last
// samples come back attenuated (a constant returns at half its value at sample 0).
mx::array ispec(const DemucsSpectralPair& spectral, const DemucsComplexSpectrogram& z, int64_t length);

// z [B, C, F, T'] -> [B, 2C, F, T']: channel 2c holds the real part and 2c + 1 the imaginary
// part of channel c.
mx::array magnitude(const DemucsComplexSpectrogram& z);

// m [B, S, 2C, F, T'] -> per-source spectrogram [B, S, C, F, T'], channel pairs read as in
// magnitude(). Throws LayerError when m does not have 5 axes or an even axis 2.
DemucsComplexSpectrogram mask(const mx::array& m);

}  // namespace demucs::htdemucs
