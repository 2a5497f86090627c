/*
 * Carries audio into the network's spectral layout and back. spec() cuts the mix into frames,
 * magnitude() folds the real and imaginary parts into channels for the network, mask() unfolds the
 * network's output per source, and ispec() turns that into signals. spec() drops the top bin and
 * the outer frames, and ispec() puts zeros in their place, so the two must be given the same pair.
 */
#include "demucs/networks/htdemucs_spectral.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "demucs/layers/layer_error.h"
#include "demucs/layers/stft_kernels.h"
#include "mx/ops.h"

namespace demucs::htdemucs {

mx::array reflectPad1D3D(const mx::array& x, int64_t left, int64_t right) {
  if (x.ndim() != 3) throw LayerError("reflectPad1D3D expects [B, C, n], got " + mx::shape_string(x.shape()));
  if (left < 0 || right < 0) {
    throw LayerError("reflectPad1D3D: negative padding " + std::to_string(left) + ", " + std::to_string(right));
  }
  // Comes before the length test, so an empty signal passes when no padding is asked for.
  if (left == 0 && right == 0) return x;
  const int64_t n = x.shape(2);
  if (n < 1) throw LayerError("reflectPad1D3D: cannot pad an empty signal");
  // Compared by subtraction, so the sum is formed only once n + left is known to fit.
  if (n > std::numeric_limits<int32_t>::max() - left || n + left > std::numeric_limits<int32_t>::max() - right) {
    throw LayerError("reflectPad1D3D: " + std::to_string(left + n + right) + " indices do not fit in 32 bits");
  }
  std::vector<int32_t> index;
  index.reserve(static_cast<size_t>(left + n + right));
  // Starts at b, not b − 1, so the border sample is not doubled; with n = 1 every index becomes 0.
  for (int64_t b = left; b >= 1; --b) index.push_back(static_cast<int32_t>(std::min(n - 1, b)));
  for (int64_t i = 0; i < n; ++i) index.push_back(static_cast<int32_t>(i));
  for (int64_t i = 0; i < right; ++i) index.push_back(static_cast<int32_t>(std::max<int64_t>(n - 2 - i, 0)));
  return mx::take(x, mx::array(index, {static_cast<int64_t>(index.size())}), 2);
}

// Pads by description instead of building a padded copy. With nFFT 4096, hop 1024 and T = 3000: le
// = 3, pad = 1536, n = 6144, and of the 7 centred frames 2 ... 4 are kept. Kept frame k is centred
// at (k + 2) · 1024 − 1536 = 1024k + 512, the middle of the k-th hop block of the mix.
DemucsComplexSpectrogram spec(const DemucsSpectralPair& spectral, const mx::array& mix) {
  if (mix.ndim() != 3) throw LayerError("reflectPad1D3D expects [B, C, n], got " + mx::shape_string(mix.shape()));
  const int64_t B = mix.shape(0), C = mix.shape(1), T = mix.shape(2);
  const int64_t h = spectral.hopLength, nFFT = spectral.nFFT;
  const auto le = static_cast<int64_t>(std::ceil(static_cast<double>(T) / static_cast<double>(h)));
  const int64_t pad = (h / 2) * 3;
  if (T < 1) throw LayerError("reflectPad1D3D: cannot pad an empty signal");
  // The mix reflection-padded (clamped) to n = le·h + 2·pad samples, centred by the pair's own
  // reflection; its frames 2 ... le + 1 are the ones kept, so only they are cut and transformed.
  const int64_t n = le * h + 2 * pad;
  if (n > std::numeric_limits<int32_t>::max()) {
    throw LayerError("reflectPad1D3D: " + std::to_string(n) + " indices do not fit in 32 bits");
  }
  const int64_t centre = spectral.center ? nFFT / 2 : 0;
  if (centre > 0 && n < centre + 1) {
    throw LayerError("reflection padding of " + std::to_string(centre) + " needs more than " + std::to_string(centre) +
                     " samples, got " + std::to_string(n));
  }
  const int64_t frames = (n + 2 * centre - nFFT) / h + 1;
  // Frames up to index le + 1 are read below. An uncentred pair with hop nFFT / 4 reaches only le
  // frames for an even hop, and is refused here.
  if (n + 2 * centre < nFFT || frames < le + 2) {
    throw LayerError("spec needs a pair with hop nFFT / 4, got nFFT " + std::to_string(nFFT) + " and hop " +
                     std::to_string(h));
  }
  // Outermost padding first: the centring reflection works on the n samples that the clamped one
  // makes out of the mix's T.
  std::vector<Reflection> padding;
  if (centre > 0) padding.push_back({centre, n, false});
  padding.push_back({pad, T, true});
  // One fewer than the nFFT / 2 + 1 bins of a real transform: the top one is left out.
  const int64_t bins = nFFT / 2;
  const mx::array planes = stftPlanes(mx::reshape(mix, {B * C, T}), spectral.window, h, 2, le, padding, bins);
  const mx::array parts = mx::reshape(planes, {B, C, 2, bins, le});
  return {mx::take(parts, 0, 2), mx::take(parts, 1, 2), parts};
}

mx::array ispec(const DemucsSpectralPair& spectral, const DemucsComplexSpectrogram& z, int64_t length) {
  const int64_t h = spectral.hopLength;
  // Rank 4 is what spec() returns and rank 5 what mask() returns; counting axes from the end finds
  // the bins in both.
  const int rank = z.real.ndim();
  if (rank != 4 && rank != 5) throw LayerError("ispec expects 4 or 5 axes, got " + mx::shape_string(z.real.shape()));
  if (z.real.shape(-2) + 1 != spectral.freqBins) {
    throw LayerError("istft expects " + std::to_string(spectral.freqBins) + " bins, got " +
                     std::to_string(z.real.shape(-2)) + " and the appended one");
  }
  // One zero bin on top and two zero frames at each end, which the inverse leaves out of the
  // work but counts in the window's normalisation.
  const int64_t pad = (h / 2) * 3;
  // The two leading zero frames put the first kept frame back at index 2, where spec() took it,
  // and skipping pad samples lines output sample 0 up with the mix's.
  return spectral.istft(z, length, 2, 2, pad);
}

// Takes no absolute value. The part axis follows the channel axis, so a plain reshape interleaves
// them: stereo gives left real, left imaginary, right real, right imaginary.
mx::array magnitude(const DemucsComplexSpectrogram& z) {
  const mx::Shape& s = z.real.shape();
  return mx::reshape(joinedPlanes(z), {s[0], 2 * s[1], s[2], s[3]});
}

// Multiplies nothing: the network's output is itself read as the spectrogram. Splitting axis 2
// into (C, 2), in that order, is what undoes magnitude()'s interleaving.
DemucsComplexSpectrogram mask(const mx::array& m) {
  if (m.ndim() != 5 || m.shape(2) % 2 != 0) {
    throw LayerError("mask expects [B, S, 2C, F, T], got " + mx::shape_string(m.shape()));
  }
  const mx::Shape& s = m.shape();
  const mx::array planes = mx::reshape(m, {s[0], s[1], s[2] / 2, 2, s[3], s[4]});
  return {mx::take(planes, 0, 3), mx::take(planes, 1, 3), planes};
}

}  // namespace demucs::htdemucs
