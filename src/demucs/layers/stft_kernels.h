// The short-time Fourier pair as two fused multi-threaded CPU kernels. Each cuts its work into
// blocks of frames that stay in a core's cache from the signal (or spectrum) they read, through
// the real FFTs, to the spectrum planes (or signal) they write, so no whole-size array of frames
// or complex spectra is ever made. Every value is computed by the same float operations as the
// composition they replace (pad, frame, multiply by the window, transform, transpose; and
// back: complex pairs, inverse transform, window, overlap-add in ascending frame order, divide
// by the clamped envelope). Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "mx/array.h"

namespace demucs {

// One reflection step of a padding: a position p of the padded signal maps to q = p − offset,
// and q outside [0, length) reflects without repeating the edge (q < 0 -> −q, q >= length ->
// 2·length − 2 − q); `clamped` then keeps the result inside [0, length) for signals shorter
// than the padding (min(length − 1, −q), max(2·length − 2 − q, 0)).
struct Reflection {
  int64_t offset;
  int64_t length;
  bool clamped;
};

// The transforms of frames [start, start + count) (frame f begins at position f·hop) of the
// signals x [rows, T] (any float type) padded by `padding` (steps applied outermost first; the
// last maps into x itself, so its length is T; without a step the positions are x's own), each
// frame multiplied by the window (nFFT = window.size() samples): returns float32
// [rows, 2, keep, count], the real parts of bins 0 ... keep − 1 of the unscaled DFT of every
// frame as a [keep, count] plane, then their imaginary parts. Throws LayerError when x is not
// [rows, T], keep is outside [0, nFFT/2 + 1] or a position maps outside x.
mx::array stftPlanes(const mx::array& x, const std::vector<float>& window, int64_t hop, int64_t start,
                     int64_t count, const std::vector<Reflection>& padding, int64_t keep);

// The inverse: spectra as planes [N, 2, bins, given] (any float type; real parts of bins
// 0 ... bins − 1 over `given` frames, then imaginary parts; bins above are zero, and only the
// real parts of the DC and (even nFFT) Nyquist bins count) are frames before ... before +
// given − 1 of `total` frames hop apart, the others zero. Each is inverse-transformed (1/nFFT)
// and multiplied by the window; returns float32 [N, length] whose element k, with raw = start +
// k, is zero when raw >= nFFT + (total − 1)·hop, else the sum of the frames covering raw there
// divided by max(sum of windowSq over all `total` frames covering raw, 1e-8). Throws LayerError
// when the sizes do not fit (bins above nFFT/2 + 1, frames beyond total, negative values).
mx::array istftFromPlanes(const mx::array& planes, const std::vector<float>& window,
                          const std::vector<float>& windowSq, int64_t hop, int64_t before, int64_t total,
                          int64_t start, int64_t length);

}  // namespace demucs
