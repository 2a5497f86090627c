/*
 * Builds the two layer stacks and runs both streams through them. A pass flattens the spectral map
 * into a sequence, normalises both streams, adds weighted position embeddings, walks the stacks in
 * lockstep and restores the input layouts. Within a layer, attention and feed-forward both go
 * through scaledSum, which decides where the layer scale and the residual are applied.
 * Constructors check sizes before building anything from them, and forward checks input shapes
 * before touching the embedding cache, which persists between passes.
 */
#include "demucs/layers/cross_transformer.h"

#include <climits>
#include <cmath>
#include <random>
#include <string>

#include "demucs/layers/layer_error.h"
#include "demucs/layers/sin_embedding.h"
#include "mx/fused.h"
#include "mx/ops.h"
#include "nn/activations.h"

namespace demucs {

namespace {

constexpr float kNormEps = 1e-5f;
constexpr float kLayerScaleInit = 1e-4f;

// A configuration integer that the layer library takes as an int, refused rather than narrowed.
int checkedInt(const char* who, const char* what, int64_t value, int64_t lowest) {
  // Compared in 64 bits, so the cast below cannot lose bits. The caller's lowest decides whether
  // zero is acceptable: it is for the layer count, not for widths.
  if (value < lowest || value > INT_MAX) {
    throw LayerError(std::string(who) + ": " + what + " must be in " + std::to_string(lowest) + " ... " +
                     std::to_string(INT_MAX) + ", got " + std::to_string(value));
  }
  return static_cast<int>(value);
}

int checkedHeads(const char* who, int64_t dModel, int64_t nHead) {
  // Checked before the modulo, which would divide by zero for a head count of 0. Width 384 passes
  // with 8 heads, while 384 % 7 = 6 throws.
  const int heads = checkedInt(who, "head count", nHead, 1);
  if (dModel % heads != 0) {
    throw LayerError(std::string(who) + ": width " + std::to_string(dModel) + " not divisible by head count " +
                     std::to_string(nHead));
  }
  return heads;
}

std::shared_ptr<nn::LayerNorm> layerNorm(int d) { return std::make_shared<nn::LayerNorm>(d, kNormEps); }

// Drawn per pass from a generator seeded once per thread from the system's random source.
int64_t randomShift(int64_t bound) {
  // One engine per thread, so concurrent callers share no generator state. The distribution
  // includes both ends: bound 3 can give 0, 1, 2 or 3.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, bound)(generator);
}

}  // namespace

// The width check sits in the initialiser list because the group norm is built there and already
// needs the narrowed int.
MyGroupNorm::MyGroupNorm(int64_t d)
    : gn(std::make_shared<nn::GroupNorm>(1, checkedInt("MyGroupNorm", "width", d, 1), kNormEps)) {
  registerModule("gn", gn);
}

mx::array MyGroupNorm::callAsFunction(const mx::array& x) { return (*gn)(x); }

TransformerMixLayer::TransformerMixLayer(int64_t dModel, int64_t nHead, int64_t feedforward, bool isCross_,
                                         bool normFirst_, bool useNormOut_, bool layerScale)
    : isCross(isCross_), normFirst(normFirst_), useNormOut(useNormOut_) {
  const char* who = "TransformerMixLayer";
  const int d = checkedInt(who, "width", dModel, 1);
  const int heads = checkedHeads(who, dModel, nHead);
  const int ff = checkedInt(who, "feed-forward width", feedforward, 1);
  // One module is built and moved into one of two pointers. The pointer left null is what
  // registration and the forward methods test to tell the layer's kind.
  auto attention = std::make_shared<nn::MultiHeadAttention>(d, heads, true);
  if (isCross) {
    crossAttn = std::move(attention);
  } else {
    attn = std::move(attention);
  }
  linear1 = std::make_shared<nn::Linear>(d, ff, true);
  linear2 = std::make_shared<nn::Linear>(ff, d, true);
  norm1 = layerNorm(d);
  norm2 = layerNorm(d);
  if (isCross) norm3 = layerNorm(d);
  if (useNormOut) normOut = std::make_shared<MyGroupNorm>(d);
  if (layerScale) {
    gamma1 = std::make_shared<DemucsLayerScale>(d, kLayerScaleInit, true);
    gamma2 = std::make_shared<DemucsLayerScale>(d, kLayerScaleInit, true);
  }
  // Registration follows the pointers, so the parameter tree has keys just for the modules this
  // layer owns. The strings are tensor names; renaming one stops stored weights from matching.
  if (attn) registerModule("attn", attn);
  if (crossAttn) registerModule("cross_attn", crossAttn);
  registerModule("linear1", linear1);
  registerModule("linear2", linear2);
  registerModule("norm1", norm1);
  registerModule("norm2", norm2);
  if (norm3) registerModule("norm3", norm3);
  if (normOut) registerModule("norm_out", normOut);
  if (gamma1) registerModule("gamma_1", gamma1);
  if (gamma2) registerModule("gamma_2", gamma2);
}

// residual + gamma · block, where last(scale, residual) computes the block with its last product
// finishing the scale and the sum in its tiles. A channels-first scale (over axis −2) cannot be
// finished there and is applied after the block.
template <class Last>
mx::array TransformerMixLayer::scaledSum(const std::shared_ptr<DemucsLayerScale>& gamma, const mx::array& residual,
                                         const Last& last) {
  if (!gamma) return last(std::nullopt, residual);
  if (gamma->channelLast) return last(gamma->scale, residual);
  // The residual stays out of the call here: if last added it, gamma would scale the residual
  // along with the block.
  return mx::add(residual, gamma->callAsFunction(last(std::nullopt, std::nullopt)));
}

mx::array TransformerMixLayer::attention(nn::MultiHeadAttention& mha, const mx::array& q, const mx::array& kv,
                                         const mx::array& residual) {
  return scaledSum(gamma1, residual, [&](const std::optional<mx::array>& scale, const std::optional<mx::array>& r) {
    // kv serves as both keys and values. The two optionals arrive set or empty as scaledSum
    // decides, so one lambda covers all its cases.
    return mha(q, kv, kv, scale, r);
  });
}

mx::array TransformerMixLayer::feedForward(const mx::array& x, const mx::array& residual) {
  return scaledSum(gamma2, residual, [&](const std::optional<mx::array>& scale, const std::optional<mx::array>& r) {
    // GELU is fused into the first product. The second is the block's last, so it is the one that
    // takes the scale and the residual.
    return linear2->fused(linear1->fused(x, mx::fast::Activation::gelu), mx::fast::Activation::none, scale, r);
  });
}

mx::array TransformerMixLayer::forwardSelf(const mx::array& x) {
  if (!attn) return x;
  if (normFirst) {
    // Pre-norm: queries, keys and values come from the normalised y, but the residual is the raw
    // x, so the identity path bypasses norm1.
    const mx::array y = (*norm1)(x);
    mx::array out = attention(*attn, y, y, x);
    out = feedForward((*norm2)(out), out);
    // Runs after both residual sums, so unlike norm1 and norm2 it also normalises the identity
    // path.
    if (useNormOut && normOut) out = normOut->callAsFunction(out);
    return out;
  }
  // Post-norm: each norm follows its residual sum, so the feed-forward block's input and its
  // residual are the same normalised array.
  const mx::array out = (*norm1)(attention(*attn, x, x, x));
  return (*norm2)(feedForward(out, out));
}

mx::array TransformerMixLayer::forwardCross(const mx::array& x, const mx::array& c) {
  if (!crossAttn) return x;
  if (normFirst) {
    // In a pre-norm cross layer norm2 belongs to the context and norm1 to the query, which is why
    // the feed-forward block needs norm3. Exchanging them would apply loaded weights to the wrong
    // stream.
    const mx::array k = (*norm2)(c);
    mx::array out = attention(*crossAttn, (*norm1)(x), k, x);
    if (norm3) out = feedForward((*norm3)(out), out);
    if (useNormOut && normOut) out = normOut->callAsFunction(out);
    return out;
  }
  // In this form the context enters unnormalised, and norm2 normalises the feed-forward sum
  // instead.
  const mx::array out = (*norm1)(attention(*crossAttn, x, c, x));
  return (*norm2)(feedForward(out, out));
}

CrossTransformerEncoder::CrossTransformerEncoder(int64_t dim, float hiddenScale, int64_t numHeads, int64_t numLayers_,
                                                 bool crossFirst, bool normFirst, bool normOut, float maxPeriod_,
                                                 float weightPosEmbed_, bool layerScale, int64_t sinRandomShift_)
    : numLayers(numLayers_),
      classicParity(crossFirst ? 1 : 0),
      maxPeriod(maxPeriod_),
      weightPosEmbed(weightPosEmbed_),
      sinRandomShift(sinRandomShift_),
      dim_(dim) {
  const char* who = "CrossTransformerEncoder";
  const int d = checkedInt(who, "width", dim, 1);
  if (d % 4 != 0) throw LayerError(std::string(who) + ": width " + std::to_string(dim) + " is not a multiple of 4");
  // The result is dropped; the call makes a bad head count fail here, even with zero layers, when
  // no layer would check it.
  checkedHeads(who, dim, numHeads);
  checkedInt(who, "layer count", numLayers, 0);
  const float ffWidth = hiddenScale * static_cast<float>(d);
  if (!std::isfinite(ffWidth)) {
    throw LayerError(std::string(who) + ": feed-forward width " + std::to_string(hiddenScale) + " x " +
                     std::to_string(dim) + " is not finite");
  }
  // Compared in float before the cast: a value past the int range has no defined conversion.
  const float ffTruncated = std::trunc(ffWidth);
  // INT_MAX has no exact float32 value and would round up to 2^31, hence the strict comparison
  // with 2^31. A scale of 0.3 at width 4 gives 1.2, truncated to 1; a scale of 0.2 gives 0.8,
  // truncated to 0, and throws.
  if (!(ffTruncated >= 1.0f && ffTruncated < 2147483648.0f)) {
    throw LayerError(std::string(who) + ": feed-forward width " + std::to_string(ffWidth) + " is out of range");
  }
  const int64_t ff = static_cast<int64_t>(ffTruncated);
  if (!std::isfinite(maxPeriod) || !(maxPeriod > 0.0f)) {
    throw LayerError(std::string(who) + ": maxPeriod must be finite and positive, got " + std::to_string(maxPeriod));
  }

  normIn = layerNorm(d);
  normInT = layerNorm(d);
  const bool useNormOut = normOut && normFirst;
  for (int64_t i = 0; i < numLayers; ++i) {
    // With crossFirst the parity is 1, so layer 0 is cross, 1 self, 2 cross; without it layer 0 is
    // self. Both stacks get the same kind at each index, which forward relies on.
    const bool isCross = i % 2 != classicParity;
    layers.push_back(std::make_shared<TransformerMixLayer>(d, numHeads, ff, isCross, normFirst, useNormOut, layerScale));
    layersT.push_back(std::make_shared<TransformerMixLayer>(d, numHeads, ff, isCross, normFirst, useNormOut, layerScale));
  }
  registerModule("norm_in", normIn);
  registerModule("norm_in_t", normInT);
  registerModuleList("layers", layers);
  registerModuleList("layers_t", layersT);
}

mx::array CrossTransformerEncoder::pos2D(int64_t channels, int64_t freq, int64_t time) {
  // maxPeriod is part of the key because it is a public field: after a change, embeddings made
  // with the old value no longer match.
  const CacheKey key{channels, freq, time, maxPeriod};
  for (auto it = cache2D_.begin(); it != cache2D_.end(); ++it) {
    if (it->first == key) {
      // Relinks the node at the front without copying the array, which keeps the list in order of
      // use.
      cache2D_.splice(cache2D_.begin(), cache2D_, it);
      return cache2D_.front().second;
    }
  }
  // Stored materialised so that a hit costs nothing but the lookup.
  mx::array embedding = mx::contiguous(create2DSinEmbedding(channels, freq, time, maxPeriod));
  cache2D_.emplace_front(key, embedding);
  if (cache2D_.size() > kEmbeddingCacheCapacity) cache2D_.pop_back();
  return embedding;
}

std::pair<mx::array, mx::array> CrossTransformerEncoder::forward(const mx::array& x, const mx::array& xt,
                                                                 std::optional<SeparationMonitor> monitor) {
  // The rank tests come first, so short-circuiting keeps shape() from being asked for an axis that
  // does not exist.
  if (x.ndim() != 4 || xt.ndim() != 3 || x.shape(1) != dim_ || xt.shape(1) != dim_ || xt.shape(0) != x.shape(0)) {
    throw LayerError("CrossTransformerEncoder expects [B, " + std::to_string(dim_) + ", F, T] and [B, " +
                     std::to_string(dim_) + ", T], got " + mx::shape_string(x.shape()) + " and " +
                     mx::shape_string(xt.shape()));
  }
  // B batch, C width, F frequency rows, T1 frames, T2 time steps.
  const int64_t B = x.shape(0), C = x.shape(1), F = x.shape(2), T1 = x.shape(3), T2 = xt.shape(2);
  const mx::array weight(weightPosEmbed);

  // Spectral sequence position t·F + f holds frame t, frequency f.
  mx::array s = mx::reshape(mx::transpose(x, {0, 3, 2, 1}), {B, T1 * F, C});
  // The embedding takes the same transpose and reshape as x, so rows stay matched: with F = 8,
  // frame 2 and frequency 3 share position 2·8 + 3 = 19. The leading 1 broadcasts over the batch.
  const mx::array pos = mx::reshape(mx::transpose(pos2D(C, F, T1), {0, 3, 2, 1}), {1, T1 * F, C});
  s = mx::fast::multiply_add(pos, weight, (*normIn)(s));

  mx::array t = mx::transpose(xt, {0, 2, 1});
  // Below 1 the shift is fixed at 0, which also keeps a negative bound, invalid for the
  // distribution, from reaching it. One shift serves the whole batch.
  const int64_t shift = sinRandomShift < 1 ? 0 : randomShift(sinRandomShift);
  t = mx::fast::multiply_add(createSinEmbedding(T2, C, shift, maxPeriod), weight, (*normInT)(t));

  for (int64_t i = 0; i < numLayers; ++i) {
    if (monitor) {
      monitor->report(static_cast<float>(i) / static_cast<float>(numLayers),
                      "Transformer " + std::to_string(i + 1) + "/" + std::to_string(numLayers));
      monitor->checkpoint();
    }
    TransformerMixLayer& spectral = *layers[static_cast<size_t>(i)];
    TransformerMixLayer& temporal = *layersT[static_cast<size_t>(i)];
    // Must agree with the constructor's parity rule: forwardSelf on a cross layer would return its
    // input unchanged, skipping the layer without an error.
    if (i % 2 == classicParity) {
      s = spectral.forwardSelf(s);
      t = temporal.forwardSelf(t);
    } else {
      // Both updates read the streams as they were before this step.
      mx::array sNext = spectral.isCross ? spectral.forwardCross(s, t) : spectral.forwardSelf(s);
      mx::array tNext = temporal.isCross ? temporal.forwardCross(t, s) : temporal.forwardSelf(t);
      s = std::move(sNext);
      t = std::move(tNext);
    }
  }

  // Undoes the flattening: T1 comes before F because frequency varies fastest in the sequence, and
  // swapping axes 1 and 3 again restores [B, C, F, T1].
  mx::array spectralOut = mx::transpose(mx::reshape(s, {B, T1, F, C}), {0, 3, 2, 1});
  mx::array timeOut = mx::transpose(t, {0, 2, 1});
  return {spectralOut, timeOut};
}

}  // namespace demucs
