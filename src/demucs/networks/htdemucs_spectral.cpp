#include "demucs/networks/htdemucs_spectral.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "demucs/layers/layer_error.h"
#include "mx/ops.h"

namespace demucs::htdemucs {

mx::array reflectPad1D3D(const mx::array& x, int64_t left, int64_t right) {
  if (x.ndim() != 3) throw LayerError("reflectPad1D3D expects [B, C, n], got " + mx::shape_string(x.shape()));
  if (left < 0 || right < 0) {
    throw LayerError("reflectPad1D3D: negative padding " + std::to_string(left) + ", " + std::to_string(right));
  }
  if (left == 0 && right == 0) return x;
  const int64_t n = x.shape(2);
  if (n < 1) throw LayerError("reflectPad1D3D: cannot pad an empty signal");
  if (n > std::numeric_limits<int32_t>::max() - left || n + left > std::numeric_limits<int32_t>::max() - right) {
    throw LayerError("reflectPad1D3D: " + std::to_string(left + n + right) + " indices do not fit in 32 bits");
  }
  std::vector<int32_t> index;
  index.reserve(static_cast<size_t>(left + n + right));
  for (int64_t b = left; b >= 1; --b) index.push_back(static_cast<int32_t>(std::min(n - 1, b)));
  for (int64_t i = 0; i < n; ++i) index.push_back(static_cast<int32_t>(i));
  for (int64_t i = 0; i < right; ++i) index.push_back(static_cast<int32_t>(std::max<int64_t>(n - 2 - i, 0)));
  return mx::take(x, mx::array(index, {static_cast<int64_t>(index.size())}), 2);
}

DemucsComplexSpectrogram spec(const DemucsSpectralPair& spectral, const mx::array& mix) {
  const int64_t h = spectral.hopLength;
  const int64_t T = mix.shape(2);
  const auto le = static_cast<int64_t>(std::ceil(static_cast<double>(T) / static_cast<double>(h)));
  const int64_t pad = (h / 2) * 3;
  const mx::array x = reflectPad1D3D(mix, pad, pad + le * h - T);
  const DemucsComplexSpectrogram z = spectral.stft(x);
  const int64_t bins = spectral.nFFT / 2;
  auto keep = [&](const mx::array& a) {
    return mx::slice_axis(mx::slice_axis(a, 2, 0, bins), 3, 2, le + 2);
  };
  return {keep(z.real), keep(z.imag)};
}

mx::array ispec(const DemucsSpectralPair& spectral, const DemucsComplexSpectrogram& z, int64_t length) {
  const int64_t h = spectral.hopLength;
  const int rank = z.real.ndim();
  if (rank != 4 && rank != 5) throw LayerError("ispec expects 4 or 5 axes, got " + mx::shape_string(z.real.shape()));
  std::vector<std::pair<int64_t, int64_t>> widths(static_cast<size_t>(rank), {0, 0});
  widths[static_cast<size_t>(rank - 2)] = {0, 1};
  widths[static_cast<size_t>(rank - 1)] = {2, 2};
  const DemucsComplexSpectrogram padded{mx::pad(z.real, widths), mx::pad(z.imag, widths)};
  const int64_t pad = (h / 2) * 3;
  const auto blocks = static_cast<int64_t>(std::ceil(static_cast<double>(length) / static_cast<double>(h)));
  const int64_t full = h * blocks + 2 * pad;
  const mx::array y = spectral.istft(padded, full);
  return mx::slice_axis(y, -1, pad, pad + length);
}

mx::array magnitude(const DemucsComplexSpectrogram& z) {
  const mx::Shape& s = z.real.shape();
  return mx::reshape(mx::stack({z.real, z.imag}, 2), {s[0], 2 * s[1], s[2], s[3]});
}

DemucsComplexSpectrogram mask(const mx::array& m) {
  if (m.ndim() != 5 || m.shape(2) % 2 != 0) {
    throw LayerError("mask expects [B, S, 2C, F, T], got " + mx::shape_string(m.shape()));
  }
  const mx::Shape& s = m.shape();
  const mx::array pairs =
      mx::transpose(mx::reshape(m, {s[0], s[1], s[2] / 2, 2, s[3], s[4]}), {0, 1, 2, 4, 5, 3});
  return {mx::take(pairs, 0, 5), mx::take(pairs, 1, 5)};
}

}  // namespace demucs::htdemucs
