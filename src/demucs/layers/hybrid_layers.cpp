/*
 * Builds and runs one encoder level and one decoder level of a U-Net, each in a spectral (2-D) or
 * a time (1-D) form chosen at construction. The constructors check the sizes, create the child
 * layers and register them under fixed keys; the forward passes then choose from the children's
 * runtime types. Where a group norm or no norm stands before an activation, the pair goes to a
 * fused kernel, otherwise the layers run one by one. The encoder convolves, then refines; the
 * decoder adds the skip, refines, then upsamples and trims.
 */
#include "demucs/layers/hybrid_layers.h"

#include <algorithm>
#include <limits>
#include <string>

#include "demucs/layers/fused_kernels.h"
#include "demucs/layers/group_norm_parameters.h"
#include "demucs/layers/group_norms.h"
#include "demucs/layers/identity.h"
#include "demucs/layers/layer_error.h"
#include "demucs/layers/layout_wrappers.h"
#include "mx/fused.h"
#include "mx/ops.h"
#include "nn/activations.h"

namespace demucs {

namespace {

// The layers' sizes are 32-bit; a configuration value beyond that is refused, not narrowed.
int fitInt(const char* layer, int64_t v, const char* what) {
  // The comparison is made in 64 bits, before the cast: 2147483647 passes and 2147483648 throws.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    throw LayerError(std::string(layer) + ": " + what + " " + std::to_string(v) + " does not fit in 32 bits");
  }
  return static_cast<int>(v);
}

// 2·v, checked (v itself already fits).
int twice(const char* layer, int v, const char* what) { return fitInt(layer, 2 * int64_t{v}, what); }

// The reference points into the object the shared pointer owns, so the child must stay alive while
// it is used. A null child and a child without the unary interface give different errors.
DemucsUnaryLayer& unary(const std::shared_ptr<nn::Module>& child) {
  if (!child) throw LayerError("Missing child layer");
  auto* layer = dynamic_cast<DemucsUnaryLayer*>(child.get());
  if (!layer) throw LayerError("Layer " + child->typeName() + " does not conform to DemucsUnaryLayer");
  return *layer;
}

// A disabled norm becomes an identity object, not a null pointer, so the forward passes can tell a
// norm that is switched off from one that was not built.
std::shared_ptr<nn::Module> groupNormOrIdentity(bool enabled, bool freq, int groups, int channels) {
  if (!enabled) return std::make_shared<DemucsIdentity>();
  if (freq) return std::make_shared<GroupNormNCHW>(groups, channels, 1e-5f);
  return std::make_shared<GroupNormNCL>(groups, channels, 1e-5f);
}

mx::array glu(const mx::array& z) {
  // GLU splits axis 1 into two equal halves, so the channel count is checked before the kernel
  // runs.
  checkGLUChannels(z.shape(1));
  return mx::fast::glu(z, 1);
}

// GLU of the rewrite convolution, computed in its kernel.
mx::array gatedRewrite(nn::Module& rewrite, const mx::array& y) {
  // Axis 0 of the weight is the number of output channels, the axis the GLU halves, so the count
  // is checked before any convolution work.
  if (const auto* c1 = dynamic_cast<const Conv1dNCL*>(&rewrite)) checkGLUChannels(c1->conv->weight.shape(0));
  if (const auto* c2 = dynamic_cast<const Conv2dNCHW*>(&rewrite)) checkGLUChannels(c2->conv->weight.shape(0));
  return convolveThen(rewrite, y, mx::fast::ConvActivation::glu);
}

// The DConv over [B, C, T], or over [B, C, F, T] with frequency folded into the batch.
mx::array applyDConv(DConv& dconv, const mx::array& y, bool freq) {
  if (!freq) return dconv(y);
  const int64_t B = y.shape(0), C = y.shape(1), F = y.shape(2), T = y.shape(3);
  // For [2, 48, 8, 100] the DConv sees [16, 48, 100]. The transpose must come before the reshape,
  // or channels and frequency rows would be mixed; the way back needs a DConv that keeps both C
  // and T.
  const mx::array folded = mx::reshape(mx::transpose(y, {0, 2, 1, 3}), {B * F, C, T});
  return mx::transpose(mx::reshape(dconv(folded), {B, F, C, T}), {0, 2, 1, 3});
}

}  // namespace

HEncLayer::HEncLayer(int64_t inputChannels, int64_t outputChannels, int64_t kernelSize, int64_t stride,
                     int64_t normGroups, bool empty_, bool freq_, bool dconvEnabled, bool normEnabled,
                     int64_t context, int64_t dconvDepth, float dconvComp, float dconvInit, bool pad,
                     bool rewrite_, bool dconvLstm, bool dconvAttn)
    : freq(freq_),
      kernelSizeValue(kernelSize),
      strideValue(stride),
      empty(empty_),
      padValue(pad ? kernelSize / 4 : 0),
      fusedNorm1(normEnabled),
      fusedNorm2(rewrite_ && normEnabled) {
  const char* me = "HEncLayer";
  const int in = fitInt(me, inputChannels, "inputChannels");
  const int out = fitInt(me, outputChannels, "outputChannels");
  const int K = fitInt(me, kernelSize, "kernelSize");
  const int S = fitInt(me, stride, "stride");
  // K / 4 is an integer division: K = 8 gives 2. With stride 4, an input of 16 then yields (16 + 4
  // − 8) / 4 + 1 = 4 positions.
  const int P = fitInt(me, padValue, "padding");
  const int G = fitInt(me, normGroups, "normGroups");
  // Every size is checked before anything is allocated.
  const int out2 = twice(me, out, "2·outputChannels");
  const int c = fitInt(me, context, "context");
  // The kernel is odd and its padding is c, so the rewrite keeps the length: c = 1 gives kernel 3,
  // padding 1. The + 1 cannot overflow, because a doubled value that fits is even and at most
  // 2147483646.
  const int k = twice(me, c, "2·context") + 1;
  if (freq) {
    conv = std::make_shared<Conv2dNCHW>(in, out, Size2D(K, 1), Size2D(S, 1), Size2D(P, 0), Size2D(1, 1), 1, true);
  } else {
    conv = std::make_shared<Conv1dNCL>(in, out, K, S, P, 1, 1, true);
  }
  if (!empty) {
    norm1 = groupNormOrIdentity(normEnabled, freq, G, out);
    if (rewrite_) {
      if (freq) {
        rewrite = std::make_shared<Conv2dNCHW>(out, out2, Size2D(k, k), Size2D(1, 1), Size2D(c, c), Size2D(1, 1), 1,
                                               true);
      } else {
        rewrite = std::make_shared<Conv1dNCL>(out, out2, k, 1, c, 1, 1, true);
      }
      norm2 = groupNormOrIdentity(normEnabled, freq, G, out2);
    }
    // Without a DConv the pointer stays null here, whereas the decoder builds one of depth 0.
    if (dconvEnabled && dconvDepth > 0) {
      dconv = std::make_shared<DConv>(out, dconvComp, dconvDepth, dconvInit, 3, dconvLstm, dconvAttn);
    }
  }
  // The keys are registered even for null children, such as the norms of an empty level. They form
  // the tensor names, so changing one changes which tensors it matches.
  registerModule("conv", conv);
  registerModule("norm1", norm1);
  registerModule("norm2", norm2);
  registerModule("rewrite", rewrite);
  registerModule("dconv", dconv);
}

// The arguments are passed by position, and bools, integers and floats convert silently, so a
// swapped pair would still compile.
HEncLayer::HEncLayer(const HEncLayerParams& p)
    : HEncLayer(p.inputChannels, p.outputChannels, p.kernelSize, p.stride, p.normGroups, p.empty, p.freq,
                p.dconvEnabled, p.normEnabled, p.context, p.dconvDepth, p.dconvComp, p.dconvInit, p.pad, p.rewrite,
                p.dconvLstm, p.dconvAttn) {}

mx::array HEncLayer::callAsFunction(const mx::array& input, std::optional<mx::array> inject) {
  mx::array x = input;
  if (!freq) {
    // Channels and frequency are merged into one axis: [2, 48, 8, 100] becomes [2, 384, 100].
    if (x.ndim() == 4) x = mx::reshape(x, {x.shape(0), x.shape(1) * x.shape(2), x.shape(3)});
    const int64_t T = x.shape(-1), S = strideValue;
    // T = 10 with stride 4 gets 2 zeros and becomes 12; a multiple of the stride is left alone.
    if (T % S != 0) x = mx::fast::pad(x, {{0, 0}, {0, 0}, {0, S - T % S}});
  }
  // Without a norm or an injection between them, the GELU runs inside the convolution.
  const bool plainGelu = !empty && !inject && (!norm1 || isIdentity(norm1));
  mx::array y = plainGelu ? convolveThen(*conv, x, mx::fast::ConvActivation::gelu) : unary(conv)(x);
  // An empty level is the bare convolution: neither the injection nor a GELU is applied.
  if (empty) return y;

  if (inject) {
    mx::array in = *inject;
    if (in.ndim() == 3 && y.ndim() == 4) in = mx::expand_dims(in, 2);  // broadcast over frequency
    y = mx::add(y, in);
  }

  if (auto* gn = dynamic_cast<GroupNormParameters*>(norm1.get())) {
    y = fusedGroupNormGELU(y, gn->weight(), gn->bias(), gn->groupCount(), gn->eps());
  } else if (!plainGelu) {
    // Reached with an identity norm and an injection: the GELU had to wait until the injection was
    // added. When plainGelu holds, it has already run and must not run twice.
    y = nn::gelu(norm1 ? unary(norm1)(y) : y);
  }

  if (dconv && !dconv->layers.empty()) y = applyDConv(*dconv, y, freq);

  if (!rewrite) return y;
  if (!norm2 || isIdentity(norm2)) return gatedRewrite(*rewrite, y);
  const mx::array z = unary(rewrite)(y);
  if (auto* gn = dynamic_cast<GroupNormParameters*>(norm2.get())) {
    return fusedGroupNormGLU(z, gn->weight(), gn->bias(), gn->groupCount(), gn->eps());
  }
  return glu(unary(norm2)(z));
}

HDecLayer::HDecLayer(int64_t inputChannels, int64_t outputChannels, bool last_, int64_t kernelSize, int64_t stride,
                     int64_t normGroups, bool empty_, bool freq_, bool dconvEnabled, bool normEnabled,
                     int64_t context, int64_t dconvDepth, float dconvComp, float dconvInit, bool pad,
                     bool contextFreq, bool /*rewrite: every non-empty decoder has one*/, bool dconvLstm,
                     bool dconvAttn)
    : last(last_),
      freq(freq_),
      empty(empty_),
      padValue(pad ? kernelSize / 4 : 0),
      channelsIn(inputChannels),
      strideValue(stride) {
  const char* me = "HDecLayer";
  const int in = fitInt(me, inputChannels, "inputChannels");
  const int out = fitInt(me, outputChannels, "outputChannels");
  const int K = fitInt(me, kernelSize, "kernelSize");
  const int S = fitInt(me, stride, "stride");
  const int G = fitInt(me, normGroups, "normGroups");
  // Every size is checked before anything is allocated.
  const int in2 = twice(me, in, "2·inputChannels");
  const int c = fitInt(me, context, "context");
  const int k = twice(me, c, "2·context") + 1;
  if (freq) {
    convTr = std::make_shared<ConvTranspose2dNCHW>(in, out, Size2D(K, 1), Size2D(S, 1), Size2D(0, 0), Size2D(1, 1),
                                                   Size2D(0, 0), true);
  } else {
    convTr = std::make_shared<ConvTranspose1dNCL>(in, out, K, S, 0, 1, 0, true);
  }
  // The norm numbers are swapped against the encoder: here norm2 follows the transposed
  // convolution, and norm1 follows the rewrite, hence its 2·in channels.
  norm2 = groupNormOrIdentity(normEnabled, freq, G, out);
  if (!empty) {
    norm1 = groupNormOrIdentity(normEnabled, freq, G, in2);
    if (freq) {
      // With context 1 the kernel is (3, 3) and the padding (1, 1) when contextFreq is set, else
      // (1, 3) and (0, 1); both keep F and T.
      const int kf = contextFreq ? k : 1, pf = contextFreq ? c : 0;
      rewrite = std::make_shared<Conv2dNCHW>(in, in2, Size2D(kf, k), Size2D(1, 1), Size2D(pf, c), Size2D(1, 1), 1,
                                             true);
    } else {
      rewrite = std::make_shared<Conv1dNCL>(in, in2, k, 1, c, 1, 1, true);
    }
    dconv = std::make_shared<DConv>(in, dconvComp, dconvEnabled ? dconvDepth : 0, dconvInit, 3, dconvLstm,
                                    dconvAttn);
  }
  registerModule("conv_tr", convTr);
  registerModule("norm2", norm2);
  registerModule("norm1", norm1);
  registerModule("rewrite", rewrite);
  registerModule("dconv", dconv);
}

HDecLayer::HDecLayer(const HDecLayerParams& p)
    : HDecLayer(p.inputChannels, p.outputChannels, p.last, p.kernelSize, p.stride, p.normGroups, p.empty, p.freq,
                p.dconvEnabled, p.normEnabled, p.context, p.dconvDepth, p.dconvComp, p.dconvInit, p.pad,
                p.contextFreq, p.rewrite, p.dconvLstm, p.dconvAttn) {}

std::pair<mx::array, mx::array> HDecLayer::callAsFunction(const mx::array& input, const mx::array& skip,
                                                          int64_t length) {
  mx::array x = input;
  // The frequency count is inferred from the size: [2, 384, 100] with 48 input channels becomes
  // [2, 48, 8, 100].
  if (freq && x.ndim() == 3) x = mx::reshape(x, {x.shape(0), channelsIn, -1, x.shape(2)});

  // For an empty level y stays the input, which is also what is returned as the second result.
  mx::array y = x;
  if (!empty) {
    y = mx::add(x, skip);
    if (rewrite && isIdentity(norm1)) {
      y = gatedRewrite(*rewrite, y);
    } else if (rewrite && norm1) {
      const mx::array r = unary(rewrite)(y);
      if (auto* gn = dynamic_cast<GroupNormParameters*>(norm1.get())) {
        y = fusedGroupNormGLU(r, gn->weight(), gn->bias(), gn->groupCount(), gn->eps());
      } else {
        y = glu(unary(norm1)(r));
      }
    }
    if (dconv && !dconv->layers.empty()) y = applyDConv(*dconv, y, freq);
  }

  // GELU commutes with the trim below, so a group norm and the GELU run as one fused pass first.
  const mx::array t = unary(convTr)(y);
  // gn also records that the GELU has already been applied, which the end of the method tests. For
  // the last level it is null, so the norm runs alone.
  const auto* gn = last ? nullptr : dynamic_cast<GroupNormParameters*>(norm2.get());
  mx::array z = gn ? fusedGroupNormGELU(t, gn->weight(), gn->bias(), gn->groupCount(), gn->eps()) : unary(norm2)(t);

  if (freq) {
    if (padValue > 0) {
      const int64_t F = z.shape(-2);
      // With K = 8 and stride 4, 8 rows grow to 7·4 + 8 = 36, and rows 2 to 33 are kept, 32 in
      // all. The max makes the slice empty, not reversed, when F is less than twice the padding.
      z = mx::slice_axis(z, z.ndim() - 2, padValue, std::max(padValue, F - padValue));
    }
  } else {
    const int64_t T = z.shape(-1);
    // Past this check T − padValue is not negative, so the slice below cannot end before it
    // starts.
    if (length < 0 || T < padValue) {
      throw LayerError("HDecLayer: cannot keep " + std::to_string(length) + " positions from offset " +
                       std::to_string(padValue) + " of an output of length " + std::to_string(T));
    }
    // padValue + min(length, T − padValue): the sum cannot overflow.
    z = mx::slice_axis(z, z.ndim() - 1, padValue, padValue + std::min(length, T - padValue));
  }

  if (!last && !gn) z = nn::gelu(z);
  return {z, y};
}

}  // namespace demucs
