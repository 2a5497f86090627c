/*
 * Runs time-axis attention through two routes that must compute the same formulas. callAsFunction
 * picks by dtype: float32 goes to fused, which prepares dense buffers and rate tables for
 * localAttentionKernel, and other types go to composed, which builds the T×T scores from array
 * operations. Both use the projections made in the constructor, order a head's output channels as
 * values then periodic terms, and finish with proj and the residual sum. A change to a scale, bias
 * or channel order in one route therefore has to be made in the other as well.
 */
#include "demucs/layers/local_state.h"

#include <bit>
#include <cmath>
#include <optional>
#include <string>

#include "demucs/layers/layer_error.h"
#include "demucs/layers/local_attention_kernel.h"
#include "mx/ops.h"

namespace demucs {

namespace {

// The zero test comes first so that the remainder is never taken by 0. A negative divisor such as
// channels 48, heads −4 leaves remainder 0 and is caught by the second test.
int checkedHeads(int channels, int heads, int nfreqs, int ndecay) {
  if (heads == 0 || channels % heads != 0) {
    throw LayerError("DemucsLocalState: channels " + std::to_string(channels) + " not divisible by heads " +
                     std::to_string(heads));
  }
  if (heads < 0 || nfreqs < 0 || ndecay < 0) {
    throw LayerError("DemucsLocalState: negative heads, nfreqs or ndecay");
  }
  return heads;
}

std::shared_ptr<Conv1dNCL> pointwise(int in, int out) { return std::make_shared<Conv1dNCL>(in, out, 1, 1, 0, 1, 1, true); }

// 1 ... n converted to dtype.
mx::array counting(int n, mx::Dtype dtype) { return mx::astype(mx::arange(1.0, n + 1.0, 1.0, mx::float32), dtype); }

}  // namespace

// heads is declared first, so checkedHeads runs before a projection is sized. With 48 channels, 4
// heads and nfreqs 2, proj takes 48 + 4·2 = 56 channels, 14 per head. A zero count leaves its
// projection null and unregistered.
DemucsLocalState::DemucsLocalState(int channels, int heads_, int nfreqs_, int ndecay_)
    : heads(checkedHeads(channels, heads_, nfreqs_, ndecay_)),
      nfreqs(nfreqs_),
      ndecay(ndecay_),
      content(pointwise(channels, channels)),
      query(pointwise(channels, channels)),
      key_(pointwise(channels, channels)),
      proj(pointwise(channels + heads_ * nfreqs_, channels)),
      queryFreqs(nfreqs_ >= 1 ? pointwise(channels, heads_ * nfreqs_) : nullptr),
      queryDecay(ndecay_ >= 1 ? pointwise(channels, heads_ * ndecay_) : nullptr) {
  registerModule("content", content);
  registerModule("query", query);
  registerModule("key", key_);
  registerModule("proj", proj);
  if (queryFreqs) registerModule("query_freqs", queryFreqs);
  if (queryDecay) registerModule("query_decay", queryDecay);
}

// Broadcasting a row against a column gives the differences: for t = 3, row 0 is 0, 1, 2 and row 2
// is −2, −1, 0.
std::pair<mx::array, mx::array> DemucsLocalState::deltaEye(int64_t t, mx::Dtype dtype) {
  const mx::array indexes = mx::astype(mx::arange(0.0, static_cast<double>(t), 1.0, mx::float32), dtype);
  const mx::array delta = mx::subtract(mx::reshape(indexes, {1, t}), mx::reshape(indexes, {t, 1}));
  const mx::array eye = mx::astype(mx::eye(t, mx::float32), mx::bool_);
  return {delta, eye};
}

mx::array DemucsLocalState::periodicKernel(const mx::array& delta, mx::Dtype dtype) const {
  const float twoPi = std::bit_cast<float>(0x40C90FDAu);  // 6.283185
  const mx::array periods = mx::reshape(counting(nfreqs, dtype), {nfreqs, 1, 1});
  return mx::cos(mx::divide(mx::multiply(mx::array(twoPi), delta), periods));
}

mx::array DemucsLocalState::callAsFunction(const mx::array& x) {
  if (x.ndim() != 3) throw LayerError("DemucsLocalState expects [B, C, T], got " + mx::shape_string(x.shape()));
  return x.dtype() == mx::float32 ? fused(x) : composed(x);
}

mx::array DemucsLocalState::fused(const mx::array& x) const {
  const int64_t B = x.shape(0), C = x.shape(1), T = x.shape(2);
  const int64_t h = heads, d = C / h;
  // The projections' channels-last storage: the 1x1 convolutions leave their output that way.
  auto channelsLast = [](const mx::array& y) { return mx::contiguous(mx::transpose(y, {0, 2, 1})); };
  // The kernel reads through raw row-major pointers, so the transposed views must first become
  // dense buffers.
  const mx::array q = channelsLast((*query)(x)), k = channelsLast((*key_)(x)), v = channelsLast((*content)(x));
  // Value-initialised, so the pointers and decayScale of a term whose count is 0 stay null and 0.
  LocalAttentionTensors w{};
  w.B = B, w.T = T, w.C = C, w.heads = h, w.nfreqs = nfreqs, w.ndecay = ndecay;
  w.scale = 1.0f / std::sqrt(static_cast<float>(d));
  w.q = q.data<float>(), w.k = k.data<float>(), w.v = v.data<float>();
  // Declared outside the branches because w borrows their buffers, which must live until the
  // kernel has run.
  std::optional<mx::array> fq, kernel, rates;
  if (nfreqs >= 1) {
    fq = mx::contiguous(mx::multiply(mx::reshape((*queryFreqs)(x), {B, h, nfreqs, T}),
                                     mx::array(1.0f / std::sqrt(static_cast<float>(nfreqs)))));
    // The periodic kernel depends on s − t alone: one row of 2T − 1 entries per period, entry x
    // at s − t = (T − 1) − x, each computed as the full [T, T] kernel computes it.
    const float twoPi = std::bit_cast<float>(0x40C90FDAu);  // 6.283185
    // The end −T is exclusive: T = 3 gives 2, 1, 0, −1, −2, which is 2T − 1 = 5 entries.
    const mx::array offsets = mx::arange(static_cast<double>(T - 1), static_cast<double>(-T), -1.0, mx::float32);
    const mx::array periods = mx::reshape(counting(nfreqs, mx::float32), {nfreqs, 1});
    kernel = mx::contiguous(mx::cos(mx::divide(mx::multiply(mx::array(twoPi), offsets), periods)));
    w.fq = fq->data<float>(), w.kernel = kernel->data<float>();
  }
  if (ndecay >= 1) {
    const mx::array decays = counting(ndecay, mx::float32);
    // Each sigmoid is halved and then weighted by its index 1 ... ndecay, so the summed rate is
    // never negative and distance can only lower a score. For ndecay = 4 the sum is at most 0.5·(1
    // + 2 + 3 + 4) = 5.
    const mx::array dq = mx::multiply(mx::sigmoid(mx::reshape((*queryDecay)(x), {B, h, ndecay, T})), mx::array(0.5f));
    rates = mx::contiguous(mx::sum(mx::multiply(dq, mx::reshape(decays, {1, 1, ndecay, 1})), 2));  // [B, h, T]
    w.decay = rates->data<float>();
    w.decayScale = 1.0f / std::sqrt(static_cast<float>(ndecay));
  }
  const mx::array result = mx::make_array({B, T, h * (d + nfreqs)}, mx::float32,
                                          [&](void* data) { localAttentionKernel(w, static_cast<float*>(data)); });
  return mx::add(x, (*proj)(mx::transpose(result, {0, 2, 1})));
}

mx::array DemucsLocalState::composed(const mx::array& x) const {
  const int64_t B = x.shape(0), C = x.shape(1), T = x.shape(2);
  const int64_t h = heads, d = C / h;  // heads and channels per head
  const mx::Dtype dtype = x.dtype();
  const auto [delta, eye] = deltaEye(T, dtype);

  const mx::array q = mx::reshape((*query)(x), {B, h, d, T});
  const mx::array k = mx::reshape((*key_)(x), {B, h, d, T});
  // dots[b, h, t, s]: key step t, query step s.
  mx::array dots = mx::matmul(mx::swapaxes(k, 2, 3), q);
  dots = mx::multiply(dots, mx::array(1.0f / std::sqrt(static_cast<float>(d))));

  if (nfreqs >= 1) {
    const mx::array kernel = periodicKernel(delta, dtype);
    mx::array fq = mx::reshape((*queryFreqs)(x), {B, h, nfreqs, T});
    fq = mx::multiply(fq, mx::array(1.0f / std::sqrt(static_cast<float>(nfreqs))));
    // The weights carry the query step s, the kernel both steps, so the sum over f biases each key
    // and query pair.
    dots = mx::add(dots, mx::einsum("fts,bhfs->bhts", {kernel, fq}));
  }
  if (ndecay >= 1) {
    const mx::array decays = counting(ndecay, dtype);
    const mx::array dq = mx::multiply(mx::sigmoid(mx::reshape((*queryDecay)(x), {B, h, ndecay, T})), mx::array(0.5f));
    const mx::array w = mx::sum(mx::multiply(dq, mx::reshape(decays, {1, 1, ndecay, 1})), 2);  // [B, h, T]
    // The rate sits on the last axis, so it belongs to the query step: a key 3 steps away on
    // either side loses 3·w[s], times the scale below.
    mx::array term = mx::multiply(mx::reshape(mx::abs(delta), {1, 1, T, T}), mx::reshape(w, {B, h, 1, T}));
    term = mx::multiply(term, mx::array(1.0f / std::sqrt(static_cast<float>(ndecay))));
    dots = mx::subtract(dots, term);
  }
  // Applied after the biases, so nothing shifts the diagonal again. The fill is finite: with T = 1
  // the softmax still yields weight 1 for the single step instead of NaN.
  dots = mx::where(eye, mx::astype(mx::array(-100.0f), dots.dtype()), dots);
  // Axis 2 holds the key steps, so each query step's weights sum to 1 and the product below sums
  // the values over t.
  const mx::array weights = mx::softmax(dots, 2);

  const mx::array v = mx::reshape((*content)(x), {B, h, d, T});
  mx::array result = mx::matmul(v, weights);  // [B, h, d, T]
  if (nfreqs >= 1) {
    const mx::array kernel = periodicKernel(delta, dtype);
    // Joined on the per-head channel axis, so the reshape below keeps a head's values and periodic
    // terms together, the order proj's weights rely on.
    result = mx::concatenate({result, mx::einsum("bhts,fts->bhfs", {weights, kernel})}, 2);
  }
  result = mx::reshape(result, {B, -1, T});
  return mx::add(x, (*proj)(result));
}

}  // namespace demucs
