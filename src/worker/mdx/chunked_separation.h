// ChunkedSeparation: the bookkeeping of one MDX-Net separation request. The interleaved stereo
// input is scaled to a safe peak, padded, cut into overlapping chunks; chunk outputs are
// cross-faded with a symmetric Hann window and divided by the summed weights at the end.
// The object knows nothing about the network: callers feed it chunk outputs.
//
// One object per request; not shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace vora {

// Largest finite magnitude of the values (NaN and infinities do not count; 0 when none).
float finitePeak(const float* x, size_t count);

class ChunkedSeparation {
 public:
  // x: 2N interleaved values (a trailing odd value is ignored). C: samples per chunk, F: FFT
  // length, s: chunk stride (>= 1). Requires C − 2 × (F / 2) >= 1.
  ChunkedSeparation(const std::vector<float>& x, int64_t C, int64_t F, int64_t s);

  float gain() const { return m_; }         // peak gain m
  int64_t edge() const { return e_; }       // edge trim e = F / 2
  int64_t useful() const { return g_; }     // useful length g = C − 2e
  int64_t tailPad() const { return r_; }    // r = g − (N mod g), 1 … g
  int64_t padded() const { return G_; }     // G = e + N + r + e
  int64_t count() const { return static_cast<int64_t>(starts_.size()); }  // K
  int64_t start(int64_t k) const { return starts_[k]; }
  // Valid length of chunk k: min(C, G − start).
  int64_t length(int64_t k) const;

  // Writes the chunk input of chunk k into buf (2C values, channel-major, 0 past G).
  void fillInput(int64_t k, std::vector<float>& buf) const;
  // Adds the chunk output o (2C values, channel-major) of chunk k, weighted by the chunk window.
  void accumulate(int64_t k, const float* o);
  // Clears the accumulators (for redoing every chunk).
  void reset();
  // The separated values: 2N interleaved, the peak gain undone.
  std::vector<float> result() const;

 private:
  int64_t C_, N_, e_, g_, r_, G_;
  float m_;
  std::vector<float> h0_, h1_;
  std::vector<int64_t> starts_;
  std::vector<float> out0_, out1_, wsum_;
  std::vector<float> window_;  // chunk window of length C, built once
};

// The MLX path: every chunk in order through run (2C values in, 2C out), each followed by
// progress((k + 1) / K), then progress(1.0). Returns the result.
using ChunkFunction = std::function<std::vector<float>(const std::vector<float>&)>;
std::vector<float> separateChunks(ChunkedSeparation& job, const ChunkFunction& run,
                                  const std::function<void(double)>& progress);

}  // namespace vora
