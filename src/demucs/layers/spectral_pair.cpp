#include "demucs/layers/spectral_pair.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "demucs/layers/fused_kernels.h"
#include "demucs/layers/layer_error.h"
#include "mx/fft.h"
#include "mx/ops.h"

namespace demucs {

namespace {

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

int32_t checked32(int64_t v, const char* what) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    throw LayerError(std::string("istft: ") + what + " " + std::to_string(v) + " does not fit in 32 bits");
  }
  return static_cast<int32_t>(v);
}

}  // namespace

DemucsSpectralPair::DemucsSpectralPair(int64_t nFFT_, int64_t hopLength_, bool center_)
    : nFFT(nFFT_),
      hopLength(hopLength_),
      freqBins(nFFT_ / 2 + 1),
      center(center_),
      windowArray([&] {
        const auto w = periodicHann(nFFT_);
        return mx::array(w.data(), {nFFT_}, mx::float32);
      }()),
      windowSquared(squared(periodicHann(nFFT_))) {
  if (hopLength < 1) throw LayerError("DemucsSpectralPair needs hopLength >= 1, got " + std::to_string(hopLength));
}

mx::array DemucsSpectralPair::reflectPadGPU(const mx::array& x, int64_t pad, int axis, int64_t n) const {
  if (pad <= 0) return x;
  if (n < pad + 1) {
    throw LayerError("reflection padding of " + std::to_string(pad) + " needs more than " + std::to_string(pad) +
                     " samples, got " + std::to_string(n));
  }
  std::vector<int32_t> index;
  index.reserve(static_cast<size_t>(n + 2 * pad));
  for (int64_t i = pad; i >= 1; --i) index.push_back(checked32(i, "index"));
  for (int64_t i = 0; i < n; ++i) index.push_back(checked32(i, "index"));
  for (int64_t i = n - 2; i >= n - 1 - pad; --i) index.push_back(checked32(i, "index"));
  return mx::take(x, mx::array(index, {static_cast<int64_t>(index.size())}), axis);
}

DemucsComplexSpectrogram DemucsSpectralPair::stft(const mx::array& input) const {
  if (input.ndim() != 3) throw LayerError("stft expects [B, C, T], got " + mx::shape_string(input.shape()));
  const int64_t B = input.shape(0), C = input.shape(1);
  mx::array x = center ? reflectPadGPU(input, nFFT / 2, 2, input.shape(2)) : input;
  const int64_t Tp = x.shape(2);
  if (Tp < nFFT) {
    throw LayerError("stft needs at least " + std::to_string(nFFT) + " samples after padding, got " +
                     std::to_string(Tp));
  }
  const int64_t frames = (Tp - nFFT) / hopLength + 1;
  x = mx::contiguous(mx::reshape(x, {B * C, Tp}));
  const mx::array framed = mx::as_strided(x, {B * C, frames, nFFT}, {Tp, hopLength, 1}, 0);
  const mx::array spectrum = mx::fft::rfft(mx::multiply(framed, windowArray), static_cast<int>(nFFT), -1);
  auto part = [&](const mx::array& a) {
    return mx::transpose(mx::reshape(a, {B, C, frames, freqBins}), {0, 1, 3, 2});
  };
  return DemucsComplexSpectrogram{part(mx::real(spectrum)), part(mx::imag(spectrum))};
}

mx::array DemucsSpectralPair::istft(const DemucsComplexSpectrogram& z, int64_t length) const {
  const mx::Shape& shape = z.real.shape();
  if (shape != z.imag.shape()) {
    throw LayerError("istft: real part " + mx::shape_string(shape) + " and imaginary part " +
                     mx::shape_string(z.imag.shape()) + " differ");
  }
  if (z.real.ndim() != 4 && z.real.ndim() != 5) {
    throw LayerError("istft expects 4 or 5 axes, got " + mx::shape_string(shape));
  }
  if (shape[shape.size() - 2] != freqBins) {
    throw LayerError("istft expects " + std::to_string(freqBins) + " bins, got " + mx::shape_string(shape));
  }
  if (length < 0) throw LayerError("istft: negative length " + std::to_string(length));
  const int64_t frames = shape.back();
  if (frames < 1) throw LayerError("istft needs at least one frame");
  int64_t N = 1;
  for (size_t a = 0; a + 2 < shape.size(); ++a) N *= shape[a];

  auto rows = [&](const mx::array& a) { return mx::transpose(mx::reshape(a, {N, freqBins, frames}), {0, 2, 1}); };
  const mx::array spectrum = mx::make_complex(rows(z.real), rows(z.imag));
  mx::array framesArray = mx::multiply(mx::fft::irfft(spectrum, static_cast<int>(nFFT), -1), windowArray);
  const int64_t rawLength = nFFT + std::max<int64_t>(frames - 1, 0) * hopLength;
  framesArray = mx::contiguous(mx::reshape(framesArray, {N, frames * nFFT}));
  const mx::array windowSq = mx::contiguous(mx::array(windowSquared.data(), {nFFT}, mx::float32));
  const std::vector<int32_t> params{checked32(frames, "frames"),       checked32(nFFT, "nFFT"),
                                    checked32(hopLength, "hopLength"), checked32(rawLength, "rawLength"),
                                    checked32(length, "length"),       checked32(center ? nFFT / 2 : 0, "offset"),
                                    checked32(N, "N")};
  const mx::array out =
      getISTFTOverlapAddKernel()(framesArray, windowSq, mx::array(params, {static_cast<int64_t>(params.size())}));
  mx::Shape outShape(shape.begin(), shape.end() - 2);
  outShape.push_back(length);
  return mx::reshape(out, outShape);
}

}  // namespace demucs
