// Naive compositions of the residual branch and of the hybrid levels' pieces, written from
// their definitions with the plain loops of naive_layers.h (double precision between stages
// where the loops allow it). Header-only; channels-first row-major data.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mx/array.h"
#include "nn/module.h"
#include "support/naive_layers.h"

namespace naive {

// A module's tensors by dotted name, on the host and as the table an update takes.
struct Weights {
  std::map<std::string, Values> host;
  mx::ArrayMap table;
  const Values& operator[](const std::string& name) const { return host.at(name); }
};

// Random values in [lo, hi) for every tensor of the tree.
inline Weights randomWeights(const nn::Module& module, uint32_t seed, float lo = -0.8f, float hi = 0.8f) {
  Weights w;
  for (const auto& [name, value] : module.parameters()) {
    w.host[name] = randomValues(size_t(value.size()), seed++, lo, hi);
    w.table.emplace(name, mx::array(w.host[name], value.shape()));
  }
  return w;
}

inline Values toValues(const Doubles& d) { return Values(d.begin(), d.end()); }

inline Doubles geluAll(Doubles v) {
  for (double& x : v) x = gelu(x);
  return v;
}

// GLU over the channels of y [B, C, L]: first half times the sigmoid of the second.
inline Doubles gluNCL(const Doubles& y, int64_t B, int64_t C, int64_t L) {
  const int64_t h = C / 2;
  Doubles out(size_t(B * h * L));
  for (int64_t b = 0; b < B; ++b)
    for (int64_t c = 0; c < h; ++c)
      for (int64_t l = 0; l < L; ++l)
        out[size_t((b * h + c) * L + l)] =
            y[size_t((b * C + c) * L + l)] * sigmoid(y[size_t((b * C + c + h) * L + l)]);
  return out;
}

// The residual branch over x [N, C, T]: `blocks` blocks (dilation 2^d when dilated, else 1),
// tensors under prefix + "layers.{d}.layers.{slot}.", slots 0 conv, 1 norm+GELU, 3 1x1 conv,
// 4 norm+GLU, 6 scale.
inline Doubles dconvNCL(const Doubles& input, int64_t N, int64_t C, int64_t T, const Weights& w,
                        const std::string& prefix, int64_t blocks, bool dilated, int64_t hidden, int64_t kernel) {
  Doubles x = input;
  for (int64_t d = 0; d < blocks; ++d) {
    const std::string p = prefix + "layers." + std::to_string(d) + ".layers.";
    const int64_t dil = dilated ? (int64_t{1} << d) : 1;
    int64_t Tout = 0;
    Doubles y = conv1dNCL(toValues(x), N, C, T, w[p + "0.conv.weight"], hidden, kernel, w[p + "0.conv.bias"], 1,
                          dil * (kernel / 2), dil, 1, Tout);
    y = geluAll(groupNormNCL(toValues(y), N, hidden, T, 1, w[p + "1.weight"], w[p + "1.bias"], 1e-5));
    y = conv1dNCL(toValues(y), N, hidden, T, w[p + "3.conv.weight"], 2 * C, 1, w[p + "3.conv.bias"], 1, 0, 1, 1, Tout);
    y = gluNCL(groupNormNCL(toValues(y), N, 2 * C, T, 1, w[p + "4.weight"], w[p + "4.bias"], 1e-5), N, 2 * C, T);
    const Values& scale = w[p + "6.scale"];
    for (int64_t n = 0; n < N; ++n)
      for (int64_t c = 0; c < C; ++c)
        for (int64_t t = 0; t < T; ++t) {
          const size_t i = size_t((n * C + c) * T + t);
          x[i] += y[i] * scale[size_t(c)];
        }
  }
  return x;
}

// [B, C, F, T] <-> [B·F, C, T]: frequency folded into the batch and back.
inline Doubles foldFrequency(const Doubles& x, int64_t B, int64_t C, int64_t F, int64_t T) {
  Doubles y(x.size());
  for (int64_t b = 0; b < B; ++b)
    for (int64_t c = 0; c < C; ++c)
      for (int64_t f = 0; f < F; ++f)
        for (int64_t t = 0; t < T; ++t) y[size_t(((b * F + f) * C + c) * T + t)] = x[size_t(((b * C + c) * F + f) * T + t)];
  return y;
}
inline Doubles unfoldFrequency(const Doubles& y, int64_t B, int64_t C, int64_t F, int64_t T) {
  Doubles x(y.size());
  for (int64_t b = 0; b < B; ++b)
    for (int64_t c = 0; c < C; ++c)
      for (int64_t f = 0; f < F; ++f)
        for (int64_t t = 0; t < T; ++t) x[size_t(((b * C + c) * F + f) * T + t)] = y[size_t(((b * F + f) * C + c) * T + t)];
  return x;
}

}  // namespace naive
