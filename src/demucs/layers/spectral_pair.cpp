/*
 * Checks shapes and sizes, then hands framing and overlap-add to the kernels stftPlanes and
 * istftFromPlanes. The constructor computes the window and its square once, and both directions
 * only read them afterwards. The forward path flattens batch and channels into rows and returns
 * the two parts together with the joined array they came from. The inverse picks that array up
 * through joinedPlanes, flattens the leading axes the same way and restores them at the end.
 */
#include "demucs/layers/spectral_pair.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "demucs/layers/layer_error.h"
#include "demucs/layers/stft_kernels.h"
#include "mx/ops.h"

namespace demucs {

namespace {

// Dividing by nFFT rather than nFFT − 1 makes the window periodic: nFFT = 4 gives about 0, 0.5, 1,
// 0.5. The size test sits here because this runs in the constructor's initialiser list, before its
// body.
std::vector<float> periodicHann(int64_t nFFT) {
  if (nFFT < 1) throw LayerError("DemucsSpectralPair needs nFFT >= 1, got " + std::to_string(nFFT));
  const float twoPi = std::bit_cast<float>(0x40C90FDAu);  // 6.283185
  std::vector<float> w(static_cast<size_t>(nFFT));
  for (int64_t i = 0; i < nFFT; ++i) {
    w[static_cast<size_t>(i)] =
        (1.0f - std::cos(static_cast<float>(i) * twoPi / static_cast<float>(nFFT))) * 0.5f;
  }
  return w;
}

std::vector<float> squared(const std::vector<float>& w) {
  std::vector<float> s(w.size());
  for (size_t i = 0; i < w.size(); ++i) s[i] = w[i] * w[i];
  return s;
}

// The callers below use only the throw: they compute in 64 bits and refuse a result outside the
// 32-bit range.
int32_t checked32(int64_t v, const char* what) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    throw LayerError(std::string("istft: ") + what + " " + std::to_string(v) + " does not fit in 32 bits");
  }
  return static_cast<int32_t>(v);
}

}  // namespace

mx::array joinedPlanes(const DemucsComplexSpectrogram& z) {
  const int rank = z.real.ndim();
  if (z.planes && rank >= 2) {
    mx::Shape want = z.real.shape();
    // Parts of [1, 2, 2049, 100] want planes of [1, 2, 2, 2049, 100]; the rank test above keeps
    // end() − 2 inside the shape.
    want.insert(want.end() - 2, 2);
    if (z.planes->shape() == want && z.imag.shape() == z.real.shape()) return *z.planes;
  }
  return mx::stack({z.real, z.imag}, rank - 2);
}

// Members initialise in the order the class declares them, so window must stay declared before
// windowArray and windowSquared, which read it.
DemucsSpectralPair::DemucsSpectralPair(int64_t nFFT_, int64_t hopLength_, bool center_)
    : nFFT(nFFT_),
      hopLength(hopLength_),
      freqBins(nFFT_ / 2 + 1),
      center(center_),
      window(periodicHann(nFFT_)),
      windowArray(mx::array(window.data(), {nFFT_}, mx::float32)),
      windowSquared(squared(window)) {
  if (hopLength < 1) throw LayerError("DemucsSpectralPair needs hopLength >= 1, got " + std::to_string(hopLength));
}

DemucsComplexSpectrogram DemucsSpectralPair::stft(const mx::array& input) const {
  if (input.ndim() != 3) throw LayerError("stft expects [B, C, T], got " + mx::shape_string(input.shape()));
  const int64_t B = input.shape(0), C = input.shape(1), T = input.shape(2);
  const int64_t pad = center ? nFFT / 2 : 0;
  // Reflection does not repeat the edge sample, so a pad of 2048 needs 2049 samples.
  if (pad > 0 && T < pad + 1) {
    throw LayerError("reflection padding of " + std::to_string(pad) + " needs more than " + std::to_string(pad) +
                     " samples, got " + std::to_string(T));
  }
  if (pad > 0) checked32(T + 2 * pad, "index");
  const int64_t Tp = T + 2 * pad;
  if (Tp < nFFT) {
    throw LayerError("stft needs at least " + std::to_string(nFFT) + " samples after padding, got " +
                     std::to_string(Tp));
  }
  // Centred, T = 44100, nFFT = 4096 and hop = 1024 give 44100 / 1024 + 1 = 44 frames; the last 68
  // padded positions start no further frame.
  const int64_t frames = (Tp - nFFT) / hopLength + 1;
  std::vector<Reflection> padding;
  if (pad > 0) padding.push_back({pad, T, false});
  const mx::array planes = stftPlanes(mx::reshape(input, {B * C, T}), window, hopLength, 0, frames, padding, freqBins);
  const mx::array parts = mx::reshape(planes, {B, C, 2, freqBins, frames});
  return DemucsComplexSpectrogram{mx::take(parts, 0, 2), mx::take(parts, 1, 2), parts};
}

mx::array DemucsSpectralPair::istft(const DemucsComplexSpectrogram& z, int64_t length) const {
  const mx::Shape& shape = z.real.shape();
  // Only a wrong bin count is refused here, since the longer overload accepts fewer bins;
  // differing parts or a wrong rank pass on to its own checks.
  if (shape == z.imag.shape() && (shape.size() == 4 || shape.size() == 5) && shape[shape.size() - 2] != freqBins) {
    throw LayerError("istft expects " + std::to_string(freqBins) + " bins, got " + mx::shape_string(shape));
  }
  return istft(z, length, 0, 0, 0);
}

mx::array DemucsSpectralPair::istft(const DemucsComplexSpectrogram& z, int64_t length, int64_t before,
                                    int64_t after, int64_t skip) const {
  const mx::Shape& shape = z.real.shape();
  if (shape != z.imag.shape()) {
    throw LayerError("istft: real part " + mx::shape_string(shape) + " and imaginary part " +
                     mx::shape_string(z.imag.shape()) + " differ");
  }
  if (z.real.ndim() != 4 && z.real.ndim() != 5) {
    throw LayerError("istft expects 4 or 5 axes, got " + mx::shape_string(shape));
  }
  const int64_t bins = shape[shape.size() - 2];
  if (bins < 1 || bins > freqBins) {
    throw LayerError("istft expects " + std::to_string(freqBins) + " bins, got " + mx::shape_string(shape));
  }
  if (length < 0) throw LayerError("istft: negative length " + std::to_string(length));
  if (before < 0 || after < 0 || skip < 0) throw LayerError("istft: negative padding");
  const int64_t given = shape.back(), frames = before + given + after;
  if (frames < 1) throw LayerError("istft needs at least one frame");
  int64_t N = 1;
  // All axes but bins and frames become rows: [2, 4, 2, 2049, 100] gives N = 16.
  for (size_t a = 0; a + 2 < shape.size(); ++a) N *= shape[a];
  const int64_t rawLength = nFFT + std::max<int64_t>(frames - 1, 0) * hopLength;
  // Centring put nFFT / 2 samples in front, so the output starts that far into the raw signal,
  // plus skip.
  const int64_t offset = center ? nFFT / 2 : 0;
  checked32(frames, "frames");
  checked32(nFFT, "nFFT");
  checked32(hopLength, "hopLength");
  checked32(rawLength, "rawLength");
  checked32(skip + length, "length");
  checked32(offset, "offset");
  checked32(N, "N");

  const mx::array planes = mx::reshape(joinedPlanes(z), {N, 2, bins, given});
  const mx::array out = istftFromPlanes(planes, window, windowSquared, hopLength, before, frames, offset + skip, length);
  mx::Shape outShape(shape.begin(), shape.end() - 2);
  outShape.push_back(length);
  return mx::reshape(out, outShape);
}

}  // namespace demucs
