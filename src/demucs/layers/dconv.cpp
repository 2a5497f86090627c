/*
 * Runs a stack of residual blocks over [B, C, T] input, each adding its scaled branch to what it
 * received. Construction derives the hidden width and the dilations and lays out the slots of each
 * block. In a pass, consecutive blocks that match the plain layout are queued and handed to one
 * fused kernel, while other blocks run slot by slot through branch. The queue must be flushed
 * before such a block and at the end, or blocks would apply out of order. Kernel plans are cached
 * per block index behind a mutex and reused while the weights stay the same.
 */
#include "demucs/layers/dconv.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <string>

#include "demucs/layers/blstm.h"
#include "demucs/layers/dconv_kernel.h"
#include "demucs/layers/fused_kernels.h"
#include "demucs/layers/layer_error.h"
#include "demucs/layers/local_state.h"
#include "mx/ops.h"

namespace demucs {

namespace {

// The layers' sizes are 32-bit; a configuration value beyond that is refused, not narrowed.
int fitInt(int64_t v, const char* what) {
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    throw LayerError(std::string("DConv: ") + what + " " + std::to_string(v) + " does not fit in 32 bits");
  }
  return static_cast<int>(v);
}

// A block in its constructed form (the seven slots, float32 tensors of matching sizes, a
// convolution that keeps the length) runs as one fused kernel; `hold` keeps its tensors alive.
struct PlainBlock {
  // tensors holds raw addresses into these arrays. Moving a PlainBlock moves the array handles
  // with it, so the addresses stay valid while the block waits in the queue.
  std::vector<mx::array> hold;
  DConvBlockTensors tensors{};
};

// An empty result is not an error; it sends the block through branch instead.
std::optional<PlainBlock> plainBlock(const DConvBlock& block, int64_t C) {
  using M = DConvSlotMode;
  // Mirrors the slot order laid down by the DConvBlock constructor, so the two must change
  // together. A block with attention or an LSTM has 8 or 9 layers and fails the count below.
  constexpr M order[7] = {M::conv, M::normGELU, M::identity, M::conv, M::normGLU, M::identity, M::scale};
  if (block.layers.size() != 7) return std::nullopt;
  const DConvSlot* s[7];
  for (size_t i = 0; i < 7; ++i) {
    s[i] = dynamic_cast<const DConvSlot*>(block.layers[i].get());
    if (!s[i] || s[i]->mode != order[i]) return std::nullopt;
  }
  const nn::Conv1d* conv = s[0]->conv.get();
  const nn::Conv1d* proj = s[3]->conv.get();
  // Presence is tested before the shapes are read. The kernel takes a single eps for both
  // normalisations, so two different values rule it out.
  if (!conv || !proj || !conv->bias || !proj->bias || !s[1]->weight || !s[1]->bias || !s[4]->weight || !s[4]->bias ||
      !s[6]->scale || s[1]->eps != s[4]->eps) {
    return std::nullopt;
  }
  const int64_t Hd = conv->weight.shape(0), K = conv->weight.shape(1);
  // At stride 1 the length is kept when twice the padding equals dilation · (K − 1): K = 3 with
  // dilation 4 needs padding 4, since 8 = 8.
  if (conv->weight.shape(2) != C || conv->stride != 1 || conv->groups != 1 ||
      2 * int64_t{conv->padding} != int64_t{conv->dilation} * (K - 1)) {
    return std::nullopt;
  }
  if (proj->weight.shape() != mx::Shape{2 * C, 1, Hd} || proj->stride != 1 || proj->padding != 0 || proj->groups != 1) {
    return std::nullopt;
  }
  const mx::array* parts[9] = {&conv->weight, &*conv->bias, &*s[1]->weight, &*s[1]->bias, &proj->weight,
                               &*proj->bias,  &*s[4]->weight, &*s[4]->bias, &*s[6]->scale};
  // Listed in the order of parts. The kernel gets bare pointers without lengths, so a replaced
  // parameter of another size has to be turned away here.
  const int64_t sizes[9] = {Hd * K * C, Hd, Hd, Hd, 2 * C * Hd, 2 * C, 2 * C, 2 * C, C};
  PlainBlock plain;
  for (size_t i = 0; i < 9; ++i) {
    if (parts[i]->size() != sizes[i]) return std::nullopt;
    // data<float>() needs dense float32 storage. KernelPlans later compares the addresses of these
    // arrays.
    plain.hold.push_back(mx::contiguous(mx::astype(*parts[i], mx::float32)));
  }
  const auto f = [&](size_t i) { return plain.hold[i].data<float>(); };
  plain.tensors = DConvBlockTensors{f(0), f(1), f(2), f(3), f(4), f(5), f(6), f(7), f(8),
                                    Hd,   K,    conv->dilation, conv->padding, s[1]->eps};
  return plain;
}

}  // namespace

// Block i's plan with the tensors it was made from, which it keeps alive: arrays are not changed
// in place, so while they live the same data addresses mean the same values, and new weights
// (update) come with other addresses.
struct DConv::KernelPlans {
  struct Entry {
    // Holding the arrays stops their memory from being reused; otherwise new weights could land at
    // an old address and match a stale plan.
    std::vector<mx::array> source;
    int64_t channels = -1;
    std::shared_ptr<const DConvBlockPlan> plan;
  };
  std::mutex lock;
  std::vector<Entry> entries;

  std::shared_ptr<const DConvBlockPlan> of(size_t i, const PlainBlock& block, int64_t C) {
    std::lock_guard guard(lock);
    if (entries.size() <= i) entries.resize(i + 1);
    // Taken after the resize, which may move the entries and would leave an earlier reference
    // dangling.
    Entry& e = entries[i];
    bool same = e.plan && e.channels == C && e.source.size() == block.hold.size();
    // Testing same first ends the loop at the first mismatch and keeps it from indexing source
    // when the counts differ.
    for (size_t j = 0; same && j < block.hold.size(); ++j)
      same = e.source[j].data<float>() == block.hold[j].data<float>();
    if (!same) e = Entry{block.hold, C, planDConvBlock(block.tensors, C)};
    // Returned as a shared pointer, so a plan in use survives if another thread replaces the
    // entry.
    return e.plan;
  }
};

DConvSlot::DConvSlot(DConvSlotMode mode_, int64_t inChannels, int64_t outChannels, int64_t kernelSize,
                     int64_t dilation, int64_t padding, int64_t normChannels, int64_t scaleChannels,
                     float initialScale)
    : mode(mode_) {
  // Just the chosen mode's members are filled and its sizes checked; the rest stay empty, which is
  // why callers can pass 0 for arguments a mode does not use.
  switch (mode) {
    case DConvSlotMode::conv:
      conv = std::make_shared<nn::Conv1d>(fitInt(inChannels, "inChannels"), fitInt(outChannels, "outChannels"),
                                          fitInt(kernelSize, "kernelSize"), 1, fitInt(padding, "padding"),
                                          fitInt(dilation, "dilation"), 1, true);
      registerModule("conv", conv);
      break;
    case DConvSlotMode::norm:
    case DConvSlotMode::normGELU:
    case DConvSlotMode::normGLU: {
      const int n = fitInt(normChannels, "normChannels");
      if (n < 1) throw LayerError("DConv: normChannels " + std::to_string(n) + " must be positive");
      // Ones and zeros make the affine step an identity until weights are loaded.
      weight = mx::ones({n});
      bias = mx::zeros({n});
      registerParameter("weight", *weight);
      registerParameter("bias", *bias);
      break;
    }
    case DConvSlotMode::scale: {
      const int n = fitInt(scaleChannels, "scaleChannels");
      if (n < 1) throw LayerError("DConv: scaleChannels " + std::to_string(n) + " must be positive");
      scale = mx::add(mx::zeros({n}), mx::array(initialScale));
      registerParameter("scale", *scale);
      break;
    }
    case DConvSlotMode::identity:
      break;
  }
}

mx::array DConvSlot::callAsFunction(const mx::array& x) {
  switch (mode) {
    case DConvSlotMode::conv:
      if (!conv) throw LayerError("Missing conv in DConvSlot.conv mode");
      // The convolution wants channels last while slots exchange [B, C, T], so the same axis swap
      // is applied before and after.
      return mx::transpose((*conv)(mx::transpose(x, {0, 2, 1})), {0, 2, 1});
    case DConvSlotMode::norm: {
      if (!weight || !bias) throw LayerError("Missing norm parameters in DConvSlot");
      // One group: each item normalised over all its channels and positions.
      const int64_t B = x.shape(0), C = x.shape(1);
      const mx::array g = mx::reshape(x, {B, 1, C, -1});
      const mx::array mean = mx::mean(g, {2, 3}, true);
      const mx::array var = mx::var(g, {2, 3}, true);
      // eps is added to the variance inside the root, so a constant item, with variance 0, gives
      // zeros rather than a division by zero.
      const mx::array xhat = mx::reshape(mx::multiply(mx::subtract(g, mean), mx::rsqrt(mx::add(var, mx::array(eps)))),
                                         x.shape());
      return mx::add(mx::multiply(xhat, mx::reshape(*weight, {1, C, 1})), mx::reshape(*bias, {1, C, 1}));
    }
    case DConvSlotMode::normGELU:
      if (!weight || !bias) throw LayerError("Missing norm parameters in DConvSlot");
      return fusedGroupNormGELU(x, *weight, *bias, 1, eps);
    case DConvSlotMode::normGLU:
      if (!weight || !bias) throw LayerError("Missing norm parameters in DConvSlot");
      // The GLU halves the channels, taking the 2C made by the projection back to C so that the
      // residual sum fits.
      return fusedGroupNormGLU(x, *weight, *bias, 1, eps);
    case DConvSlotMode::identity:
      return x;
    case DConvSlotMode::scale:
      if (!scale) throw LayerError("Missing scale in DConvSlot.scale mode");
      // Shaped [C, 1] so that broadcasting gives one factor per channel; a plain [C] would line up
      // with the time axis.
      return mx::multiply(x, mx::reshape(*scale, {scale->shape(0), 1}));
  }
  throw LayerError("DConvSlot: unknown mode " + std::to_string(static_cast<int>(mode)));
}

DConvBlock::DConvBlock(int64_t channels, int64_t hidden, int64_t dilation, int64_t kernel, float initialScale,
                       bool lstm, bool attn) {
  // Doubled in 64 bits, then checked again: 2^30 channels fit an int, but twice that is 2^31 and
  // is refused.
  const int64_t twice = 2 * int64_t{fitInt(channels, "channels")};
  fitInt(twice, "2·channels");
  const int64_t padding = int64_t{fitInt(dilation, "dilation")} * (int64_t{fitInt(kernel, "kernel")} / 2);
  fitInt(padding, "padding");
  using M = DConvSlotMode;
  auto slot = [&](M mode, int64_t in, int64_t out, int64_t k, int64_t dil, int64_t pad, int64_t norm, int64_t sc) {
    layers.push_back(std::make_shared<DConvSlot>(mode, in, out, k, dil, pad, norm, sc, initialScale));
  };
  slot(M::conv, channels, hidden, kernel, dilation, padding, 0, 0);
  slot(M::normGELU, 0, 0, 0, 0, 0, hidden, 0);
  slot(M::identity, 0, 0, 0, 0, 0, 0, 0);  // the place of the GELU applied by slot 1
  slot(M::conv, hidden, twice, 1, 1, 0, 0, 0);
  slot(M::normGLU, 0, 0, 0, 0, 0, twice, 0);
  slot(M::identity, 0, 0, 0, 0, 0, 0, 0);  // the place of the GLU applied by slot 4
  slot(M::scale, 0, 0, 0, 0, 0, 0, channels);
  const int h = fitInt(hidden, "hidden");
  // Both inserts go to index 3, between the GELU and the projection. The LSTM is inserted second,
  // so with both present it runs before the attention. Registration comes afterwards because list
  // positions form the tensor names, and later slots shift by one per insert.
  if (attn) layers.insert(layers.begin() + 3, std::make_shared<DemucsLocalState>(h, 4, 0, 4));
  if (lstm) layers.insert(layers.begin() + 3, std::make_shared<DemucsBLSTM>(h, 2, 200, true));
  registerModuleList("layers", layers);
}

// Gives the branch alone; the caller adds the input.
mx::array DConvBlock::branch(const mx::array& x) const {
  mx::array y = x;
  for (const auto& layer : layers) {
    // Layers are stored as modules, so the cast finds the callable interface. One without it is
    // passed over.
    if (auto* unary = dynamic_cast<DemucsUnaryLayer*>(layer.get())) y = unary->callAsFunction(y);
  }
  return y;
}

int64_t DConv::hiddenWidth(int64_t channels, float compress) {
  if (compress == 0.0f) throw LayerError("DConv: compress must not be 0");
  const float q = static_cast<float>(channels) / compress;
  // 2^31 is exact in float32; every float below it converts to int without overflow.
  constexpr float limit = 2147483648.0f;
  if (!std::isfinite(q) || q >= limit || q <= -limit) {
    throw LayerError("DConv: channels " + std::to_string(channels) + " / compress " + std::to_string(compress) +
                     " gives no usable hidden width");
  }
  // Channels 48 with compress 5 give 9.6, truncated to 9; 3 with 8 give 0.375, truncated to 0 and
  // raised to 1.
  const int64_t hidden = static_cast<int64_t>(std::trunc(q));
  return hidden < 1 ? 1 : hidden;
}

DConv::DConv(int64_t channels, float compress, int64_t depth, float initialScale, int64_t kernel, bool lstm,
             bool attn)
    : plans_(std::make_shared<KernelPlans>()) {
  // Checked here as well as in the blocks, so that a stack of depth 0, which builds none, still
  // refuses bad sizes.
  fitInt(channels, "channels");
  fitInt(kernel, "kernel");
  const int64_t hidden = hiddenWidth(channels, compress);
  if (depth < -int64_t{std::numeric_limits<int>::max()} || depth > std::numeric_limits<int>::max()) {
    throw LayerError("DConv: depth " + std::to_string(depth) + " does not fit in 32 bits");
  }
  // The sign of depth selects dilation and its magnitude the block count: depth 3 gives dilations
  // 1, 2, 4, while −3 gives 1, 1, 1.
  const bool dilate = depth > 0;
  const int64_t count = depth < 0 ? -depth : depth;
  // Block d has dilation 2^d; past 2^30 it no longer fits the convolution's 32-bit size.
  if (dilate && count > 31) {
    throw LayerError("DConv: dilation 2^" + std::to_string(count - 1) + " of depth " + std::to_string(depth) +
                     " does not fit in 32 bits");
  }
  for (int64_t d = 0; d < count; ++d) {
    const int64_t dilation = dilate ? (int64_t{1} << d) : 1;
    layers.push_back(std::make_shared<DConvBlock>(channels, hidden, dilation, kernel, initialScale, lstm, attn));
  }
  registerModuleList("layers", layers);
}

mx::array DConv::callAsFunction(const mx::array& x) {
  mx::array y = x;
  // Runs of plain blocks go to the fused kernel together.
  std::vector<PlainBlock> run;
  // plans[j] belongs to run[j], so the two are filled and cleared together.
  std::vector<std::shared_ptr<const DConvBlockPlan>> plans;
  auto flush = [&] {
    if (run.empty()) return;
    std::vector<DConvBlockTensors> tensors;
    for (const PlainBlock& p : run) tensors.push_back(p.tensors);
    // The kernel's result already includes each block's residual sum, so nothing is added here.
    y = dconvBlockKernel(y, tensors, plans);
    run.clear();
    plans.clear();
  };
  for (size_t i = 0; i < layers.size(); ++i) {
    const auto& block = layers[i];
    // While blocks are queued, y is still the value before them. Testing it remains correct
    // because plain blocks keep the shape and the type.
    if (y.ndim() == 3 && y.dtype() == mx::float32) {
      if (auto plain = plainBlock(*block, y.shape(1))) {
        // The plan is fetched before the move below empties the block.
        plans.push_back(plans_->of(i, *plain, y.shape(1)));
        run.push_back(std::move(*plain));
        continue;
      }
    }
    // branch reads y, so the queued blocks have to be applied first.
    flush();
    y = mx::add(y, block->branch(y));
  }
  // Applies a run that reaches the last block; with an empty queue it does nothing.
  flush();
  return y;
}

}  // namespace demucs
