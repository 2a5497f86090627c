// Direct loops written from the definitions of the layers, in double precision, used as
// oracles for the layer library and the engine's layers. Header-only; row-major data.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "mx/array.h"

namespace naive {

using Values = std::vector<float>;
using Doubles = std::vector<double>;

// Every call seeds its own generator, so a seed, count and range repeat the same values with a
// given standard library, and callers needing unrelated tensors must pass different seeds.
inline Values randomValues(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  Values v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

inline mx::array array(const Values& v, const mx::Shape& shape) { return mx::array(v, shape); }

// Compares only the common length, then returns infinity when the lengths differ, so a result of
// the wrong size fails any finite tolerance instead of passing on its matching prefix.
inline double maxAbsDiff(const Values& a, const Doubles& b) {
  double m = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::abs(double(a[i]) - b[i]));
  return a.size() == b.size() ? m : INFINITY;
}

// Channels-first 1-D convolution: x [B, Cin, T], w [Cout, K, Cin/groups] (channels-last
// weight layout), bias [Cout] -> [B, Cout, Tout].
inline Doubles conv1dNCL(const Values& x, int64_t B, int64_t Cin, int64_t T, const Values& w, int64_t Cout,
                         int64_t K, const Values& bias, int64_t stride, int64_t pad, int64_t dil, int64_t groups,
                         int64_t& Tout) {
  // Counts the kernel positions that fit in the padded input, the division dropping a partial last
  // step. T 10, K 3, pad 1, dil 1, stride 2 gives (10 + 2 - 2 - 1) / 2 + 1 = 5. The dilated kernel
  // must fit in the padded input.
  Tout = (T + 2 * pad - dil * (K - 1) - 1) / stride + 1;
  // groups must divide both channel counts. With Cin 4, Cout 6 and groups 2, cpg is 2 and opg is
  // 3, so output channel 4 belongs to group 1 and reads input channels 2 and 3 only.
  const int64_t cpg = Cin / groups, opg = Cout / groups;
  Doubles y(static_cast<size_t>(B * Cout * Tout));
  for (int64_t b = 0; b < B; ++b)
    for (int64_t o = 0; o < Cout; ++o)
      for (int64_t t = 0; t < Tout; ++t) {
        double acc = bias.empty() ? 0.0 : bias[o];
        const int64_t g = o / opg;
        for (int64_t k = 0; k < K; ++k) {
          const int64_t p = t * stride - pad + k * dil;
          // Padding is never stored: a tap outside the input would multiply a zero, so skipping it
          // gives the same sum and avoids reading out of bounds.
          if (p < 0 || p >= T) continue;
          for (int64_t c = 0; c < cpg; ++c)
            acc += double(w[(o * K + k) * cpg + c]) * x[(b * Cin + g * cpg + c) * T + p];
        }
        y[(b * Cout + o) * Tout + t] = acc;
      }
  return y;
}

// Channels-first 2-D convolution: x [B, Cin, H, W], w [Cout, KH, KW, Cin/groups].
inline Doubles conv2dNCHW(const Values& x, int64_t B, int64_t Cin, int64_t H, int64_t W, const Values& w,
                          int64_t Cout, int64_t KH, int64_t KW, const Values& bias, int64_t sh, int64_t sw,
                          int64_t ph, int64_t pw, int64_t dh, int64_t dw, int64_t groups, int64_t& Ho, int64_t& Wo) {
  // Each axis has its own stride, padding and dilation, and follows the same length rule as the
  // 1-D loop.
  Ho = (H + 2 * ph - dh * (KH - 1) - 1) / sh + 1;
  Wo = (W + 2 * pw - dw * (KW - 1) - 1) / sw + 1;
  const int64_t cpg = Cin / groups, opg = Cout / groups;
  Doubles y(static_cast<size_t>(B * Cout * Ho * Wo));
  for (int64_t b = 0; b < B; ++b)
    for (int64_t o = 0; o < Cout; ++o)
      for (int64_t i = 0; i < Ho; ++i)
        for (int64_t j = 0; j < Wo; ++j) {
          double acc = bias.empty() ? 0.0 : bias[o];
          const int64_t g = o / opg;
          for (int64_t ki = 0; ki < KH; ++ki)
            for (int64_t kj = 0; kj < KW; ++kj) {
              // p and q are the input row and column under this kernel tap. Either may fall in the
              // padding, and then the whole tap adds nothing for any channel.
              const int64_t p = i * sh - ph + ki * dh, q = j * sw - pw + kj * dw;
              if (p < 0 || p >= H || q < 0 || q >= W) continue;
              for (int64_t c = 0; c < cpg; ++c)
                acc += double(w[((o * KH + ki) * KW + kj) * cpg + c]) * x[((b * Cin + g * cpg + c) * H + p) * W + q];
            }
          y[((b * Cout + o) * Ho + i) * Wo + j] = acc;
        }
  return y;
}

// Channels-first transposed 1-D convolution (the adjoint of conv1dNCL): x [B, Cin, T],
// w [Cout, K, Cin] -> [B, Cout, (T−1)·s − 2p + d·(K−1) + 1 + op].
inline Doubles convTranspose1dNCL(const Values& x, int64_t B, int64_t Cin, int64_t T, const Values& w, int64_t Cout,
                                  int64_t K, const Values& bias, int64_t stride, int64_t pad, int64_t dil,
                                  int64_t outPad, int64_t& Tout) {
  // Inverts the length rule of the forward convolution. Since that one rounds down, several input
  // lengths share an output length, and outPad picks among them: T 3, stride 2, pad 1, dil 1, K 3,
  // outPad 1 gives 4 - 2 + 2 + 1 + 1 = 6.
  Tout = (T - 1) * stride - 2 * pad + dil * (K - 1) + 1 + outPad;
  Doubles y(static_cast<size_t>(B * Cout * Tout), 0.0);
  for (int64_t b = 0; b < B; ++b)
    for (int64_t o = 0; o < Cout; ++o) {
      // The bias goes in once per output sample before the scatter below. Adding it inside that
      // loop would count it once for every input sample that reaches the position.
      for (int64_t t = 0; t < Tout; ++t) y[(b * Cout + o) * Tout + t] = bias.empty() ? 0.0 : bias[o];
      for (int64_t t = 0; t < T; ++t)
        for (int64_t k = 0; k < K; ++k) {
          // Scatters rather than gathers: input sample t spreads over K outputs, and overlapping
          // spreads add up. Here pad trims the output, so with pad 1 the tap t 0, k 0 lands on -1
          // and is dropped.
          const int64_t p = t * stride + k * dil - pad;
          if (p < 0 || p >= Tout) continue;
          for (int64_t c = 0; c < Cin; ++c)
            y[(b * Cout + o) * Tout + p] += double(w[(o * K + k) * Cin + c]) * x[(b * Cin + c) * T + t];
        }
    }
  return y;
}

// Channels-first transposed 2-D convolution: x [B, Cin, H, W], w [Cout, KH, KW, Cin].
inline Doubles convTranspose2dNCHW(const Values& x, int64_t B, int64_t Cin, int64_t H, int64_t W, const Values& w,
                                   int64_t Cout, int64_t KH, int64_t KW, const Values& bias, int64_t sh, int64_t sw,
                                   int64_t ph, int64_t pw, int64_t oph, int64_t opw, int64_t& Ho, int64_t& Wo) {
  // This form takes neither dilation nor groups, so the kernel extent is simply KH by KW and every
  // output channel reads all Cin inputs.
  Ho = (H - 1) * sh - 2 * ph + KH + oph;
  Wo = (W - 1) * sw - 2 * pw + KW + opw;
  Doubles y(static_cast<size_t>(B * Cout * Ho * Wo), 0.0);
  for (int64_t b = 0; b < B; ++b)
    for (int64_t o = 0; o < Cout; ++o) {
      // The two spatial axes are filled as one run of Ho * Wo samples, again before any
      // contribution is accumulated.
      for (int64_t i = 0; i < Ho * Wo; ++i) y[(b * Cout + o) * Ho * Wo + i] = bias.empty() ? 0.0 : bias[o];
      for (int64_t i = 0; i < H; ++i)
        for (int64_t j = 0; j < W; ++j)
          for (int64_t ki = 0; ki < KH; ++ki)
            for (int64_t kj = 0; kj < KW; ++kj) {
              const int64_t p = i * sh + ki - ph, q = j * sw + kj - pw;
              if (p < 0 || p >= Ho || q < 0 || q >= Wo) continue;
              for (int64_t c = 0; c < Cin; ++c)
                y[((b * Cout + o) * Ho + p) * Wo + q] +=
                    double(w[((o * KH + ki) * KW + kj) * Cin + c]) * x[((b * Cin + c) * H + i) * W + j];
            }
    }
  return y;
}

// Channels-first group normalisation: x [B, C, L...] flattened to [B, C, L].
inline Doubles groupNormNCL(const Values& x, int64_t B, int64_t C, int64_t L, int64_t G, const Values& weight,
                            const Values& bias, double eps) {
  Doubles y(x.size());
  const int64_t cpg = C / G;
  for (int64_t b = 0; b < B; ++b)
    for (int64_t g = 0; g < G; ++g) {
      double mean = 0, var = 0;
      // Channels-first order keeps a group's cpg * L values contiguous, so one base offset and a
      // flat index cover them all.
      const int64_t n = cpg * L, base = (b * C + g * cpg) * L;
      for (int64_t i = 0; i < n; ++i) mean += x[base + i];
      mean /= n;
      for (int64_t i = 0; i < n; ++i) var += (x[base + i] - mean) * (x[base + i] - mean);
      // Divides by n, not n - 1: the population variance, which group normalisation uses.
      var /= n;
      for (int64_t i = 0; i < n; ++i) {
        // Statistics are shared by the group but scale and shift are per channel, so the channel
        // is recovered from the flat index. With C 4, G 2 and L 5, g 1 and i 7 give 2 + 7 / 5 = 3.
        // A positive eps keeps a constant group finite, and its output is then just the bias.
        const int64_t c = g * cpg + i / L;
        y[base + i] = (x[base + i] - mean) / std::sqrt(var + eps) * weight[c] + bias[c];
      }
    }
  return y;
}

// The exact form through erf, not the tanh approximation; the two differ by more than a tight
// tolerance would accept.
inline double gelu(double v) { return v * (1.0 + std::erf(v / std::sqrt(2.0))) / 2.0; }
inline double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// One direction of an LSTM over x [N, L, in] with Wx [4H, in], Wh [4H, H], bias [4H] (gates
// i, f, g, o), zero initial state -> hidden states [N, L, H].
inline Doubles lstm(const Doubles& x, int64_t N, int64_t L, int64_t in, const Values& Wx, const Values& Wh,
                    const Values& bias, int64_t H) {
  Doubles out(static_cast<size_t>(N * L * H));
  for (int64_t n = 0; n < N; ++n) {
    // State is created anew for each sequence, so nothing carries over between batch entries. z
    // holds the four gates' sums before their activations.
    Doubles h(H, 0.0), c(H, 0.0), z(4 * H);
    for (int64_t t = 0; t < L; ++t) {
      // All 4H sums are finished before h changes, because every gate must see the hidden state of
      // the previous step. Updating h inside this loop would mix two time steps.
      for (int64_t r = 0; r < 4 * H; ++r) {
        double acc = bias.empty() ? 0.0 : bias[r];
        for (int64_t k = 0; k < in; ++k) acc += double(Wx[r * in + k]) * x[(n * L + t) * in + k];
        for (int64_t k = 0; k < H; ++k) acc += double(Wh[r * H + k]) * h[k];
        z[r] = acc;
      }
      for (int64_t j = 0; j < H; ++j) {
        // Each gate owns a block of H rows: with H 2, rows 0-1 are i, 2-3 f, 4-5 g and 6-7 o. g is
        // the candidate value and takes tanh, while the others are sigmoids in the range 0 to 1.
        const double i = sigmoid(z[j]), f = sigmoid(z[H + j]), g = std::tanh(z[2 * H + j]), o = sigmoid(z[3 * H + j]);
        // The cell is updated first, since the hidden state on the next line reads the new cell
        // value.
        c[j] = f * c[j] + i * g;
        h[j] = o * std::tanh(c[j]);
        out[(n * L + t) * H + j] = h[j];
      }
    }
  }
  return out;
}

}  // namespace naive
