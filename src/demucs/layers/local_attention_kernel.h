// The CPU kernel behind the local attention of DemucsLocalState: scores, their periodic and decay
// terms, the self-reference removal, the softmax over the key steps and the weighted sums of the
// values and of the periodic kernel, computed for one block of query steps at a time, so that the
// [heads, T, T] scores and weights are never stored whole (at T = 3444 each such array is 190 MB,
// and the plain composition passes over seven of them). Same formulas as the composition, so
// results agree with it to float rounding.
#pragma once

#include <cstdint>

namespace demucs {

// Borrowed float32 row-major tensors and sizes of one call.
struct LocalAttentionTensors {
  const float* q;      // queries [B, T, C] (channels-last), head g in channels g·d ..< (g + 1)·d
  const float* k;      // keys [B, T, C]
  const float* v;      // values [B, T, C]
  const float* fq;     // periodic query weights [B, h, nfreqs, T], already times 1/√nfreqs (nfreqs >= 1)
  const float* kernel; // [nfreqs, 2T − 1]: entry x is cos(P·(s − t) / period) for t − s = x − (T − 1)
  const float* decay;  // decay rates w [B, h, T] (ndecay >= 1)
  int64_t B, T, C, heads, nfreqs, ndecay;
  float scale;         // 1/√d
  float decayScale;    // 1/√ndecay
};

// Writes the attention result channels-last, [B, T, h·(d + nfreqs)]: for head g, channels
// g·(d + nfreqs) ..< g·(d + nfreqs) + d hold Σ_t weights[t, s]·v[t], the next nfreqs the weighted
// periodic kernel. Runs on the backend's threads; any thread may call.
void localAttentionKernel(const LocalAttentionTensors& w, float* out);

}  // namespace demucs
