// Local self-attention over the time axis of [B, C, T]: scores biased towards nearby steps by
// a learned per-query decay, an optional periodic (cosine) term, no step attending to itself;
// the result is projected and added to the input.
//
// Tensors: content, query, key, proj (each ".conv.weight" [out, 1, in] and ".conv.bias"),
// query_freqs (nfreqs >= 1) and query_decay (ndecay >= 1).
#pragma once

#include <memory>
#include <utility>

#include "demucs/layers/layout_wrappers.h"
#include "demucs/layers/unary_layer.h"
#include "mx/array.h"
#include "nn/module.h"

namespace demucs {

class DemucsLocalState : public nn::Module, public DemucsUnaryLayer {
 public:
  // Throws LayerError when heads is 0 or does not divide channels, or a count is negative.
  DemucsLocalState(int channels, int heads, int nfreqs, int ndecay);

  // x [B, C, T] -> [B, C, T], for every T >= 1.
  mx::array callAsFunction(const mx::array& x) override;
  std::string typeName() const override { return "DemucsLocalState"; }

  int heads;
  int nfreqs;
  int ndecay;
  std::shared_ptr<Conv1dNCL> content;     // key "content", C -> C
  std::shared_ptr<Conv1dNCL> query;       // key "query", C -> C
  std::shared_ptr<Conv1dNCL> key_;        // key "key", C -> C
  std::shared_ptr<Conv1dNCL> proj;        // key "proj", C + heads·nfreqs -> C
  std::shared_ptr<Conv1dNCL> queryFreqs;  // key "query_freqs", C -> heads·nfreqs (nfreqs >= 1)
  std::shared_ptr<Conv1dNCL> queryDecay;  // key "query_decay", C -> heads·ndecay (ndecay >= 1)

 private:
  // Float32 input: the fused kernel, which never stores the [B, heads, T, T] scores whole.
  mx::array fused(const mx::array& x) const;
  // Other types: the composition of array operations, step by step as defined.
  mx::array composed(const mx::array& x) const;
  // delta[i][j] = j − i in dtype, and the T×T identity as booleans.
  static std::pair<mx::array, mx::array> deltaEye(int64_t t, mx::Dtype dtype);
  // cos(P·delta / period) for the periods 1 ... nfreqs: [nfreqs, T, T].
  mx::array periodicKernel(const mx::array& delta, mx::Dtype dtype) const;
};

}  // namespace demucs
