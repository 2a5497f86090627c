/*
 * Splits a stereo signal into overlapping chunks, passes each through a caller's function and
 * blends the outputs by windowed overlap-add. The constructor scales and pads the input and fixes
 * the chunk starts; fillInput() and accumulate() then work on one chunk index, and result()
 * divides the sums by the summed window weights. The sums persist in the object, so a second pass
 * over the same job needs reset() first.
 */
#include "worker/mdx/chunked_separation.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "worker/mdx/mdx_tables.h"

namespace vora {

float finitePeak(const float* x, size_t count) {
  float p = 0.0f;
  for (size_t i = 0; i < count; ++i) {
    float a = std::fabs(x[i]);
    // An infinite sample taken as the peak would make the gain 0 and silence everything.
    if (std::isfinite(a) && a > p) p = a;
  }
  return p;
}

ChunkedSeparation::ChunkedSeparation(const std::vector<float>& x, int64_t C, int64_t F, int64_t s)
    : C_(C), N_(static_cast<int64_t>(x.size() / 2)), e_(F / 2), g_(C - 2 * (F / 2)) {
  if (g_ < 1 || s < 1) throw std::invalid_argument("chunked separation: useful length and stride must be positive");
  // Pads N_ to a multiple of g_, adding a full g_ when it already is one. With C = 8, F = 4 and N_
  // = 10: e_ = 2, g_ = 4, r_ = 2 and G_ = 16.
  r_ = g_ - N_ % g_;
  G_ = e_ + N_ + r_ + e_;
  const float limit = std::bit_cast<float>(0x3F666666u);  // 0.9
  float p = finitePeak(x.data(), static_cast<size_t>(2 * N_));
  m_ = p > limit ? limit / p : 1.0f;
  h0_.assign(static_cast<size_t>(G_), 0.0f);
  h1_.assign(static_cast<size_t>(G_), 0.0f);
  for (int64_t i = 0; i < N_; ++i) {
    h0_[e_ + i] = m_ * x[2 * i];
    h1_[e_ + i] = m_ * x[2 * i + 1];
  }
  for (int64_t a = 0; a < G_; a += s) {
    starts_.push_back(a);
    if (a > G_ - s) break;  // next multiple would pass G (and could overflow)
  }
  window_ = symmetricHann(C_);
  reset();
}

int64_t ChunkedSeparation::length(int64_t k) const { return std::min(C_, G_ - starts_[k]); }

void ChunkedSeparation::fillInput(int64_t k, std::vector<float>& buf) const {
  buf.assign(static_cast<size_t>(2 * C_), 0.0f);
  const int64_t a = starts_[k];
  const int64_t L = length(k);
  std::copy(h0_.begin() + a, h0_.begin() + a + L, buf.begin());
  std::copy(h1_.begin() + a, h1_.begin() + a + L, buf.begin() + C_);
}

void ChunkedSeparation::accumulate(int64_t k, const float* o) {
  const int64_t a = starts_[k];
  const int64_t L = length(k);
  std::vector<float> shortWindow;
  const float* v = window_.data();
  // A chunk cut off by the end of the padded signal gets a window of its own length, so that it
  // still tapers at its last sample. The second channel of `o` starts at C_ even then.
  if (L != C_) {
    shortWindow = symmetricHann(L);
    v = shortWindow.data();
  }
  for (int64_t i = 0; i < L; ++i) {
    float p0 = o[i] * v[i];
    float p1 = o[C_ + i] * v[i];
    out0_[a + i] = out0_[a + i] + p0;
    out1_[a + i] = out1_[a + i] + p1;
    wsum_[a + i] = wsum_[a + i] + v[i];
  }
}

void ChunkedSeparation::reset() {
  out0_.assign(static_cast<size_t>(G_), 0.0f);
  out1_.assign(static_cast<size_t>(G_), 0.0f);
  wsum_.assign(static_cast<size_t>(G_), 0.0f);
}

std::vector<float> ChunkedSeparation::result() const {
  const float floor = std::bit_cast<float>(0x322BCC77u);  // nearest float to 1e-8
  std::vector<float> y(static_cast<size_t>(2 * N_));
  for (int64_t i = 0; i < N_; ++i) {
    // Dividing by m_ undoes the input gain: a peak of 1.8 gives m_ = 0.5, so a weight of 1.5 makes
    // d = 0.75. The floor prevents division by zero where the windows sum to 0.
    float d = m_ * std::max(wsum_[e_ + i], floor);
    y[2 * i] = out0_[e_ + i] / d;
    y[2 * i + 1] = out1_[e_ + i] / d;
  }
  return y;
}

std::vector<float> separateChunks(ChunkedSeparation& job, const ChunkFunction& run,
                                  const std::function<void(double)>& progress) {
  std::vector<float> input;
  const int64_t K = job.count();
  for (int64_t k = 0; k < K; ++k) {
    job.fillInput(k, input);
    std::vector<float> o = run(input);
    if (o.size() != input.size()) throw std::runtime_error("chunk output has the wrong length");
    job.accumulate(k, o.data());
    progress(static_cast<double>(k + 1) / static_cast<double>(K));
  }
  progress(1.0);
  return job.result();
}

}  // namespace vora
