// One encoder level (HEncLayer) and one decoder level (HDecLayer) of the hybrid U-Nets, in the
// spectral form (freq: [B, C, F, T], 2-D convolutions whose kernels span frequency only) or the
// time form ([B, C, T], 1-D convolutions). The graphs and the multi-band wrappers call them
// through HEncoderLayer and HDecoderLayer.
//
// Tensor names follow the child keys: conv.conv.*, norm1.*, rewrite.conv.*, norm2.*, dconv.*
// (encoder); conv_tr.conv.*, norm2.*, norm1.*, rewrite.conv.*, dconv.* (decoder). A norm that
// is switched off is a DemucsIdentity and has no names.
//
// Constructors take the configuration's 64-bit integers and throw LayerError (or nn::Error from
// the library layers) for a size that does not fit the layers' 32-bit sizes, never narrowing
// it. Forward passes run on the separation queue, one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "demucs/layers/dconv.h"
#include "mx/array.h"
#include "nn/module.h"

namespace demucs {

class HEncoderLayer {
 public:
  virtual ~HEncoderLayer() = default;
  // x and an optional injection added after the convolution -> the level's output.
  virtual mx::array callAsFunction(const mx::array& x, std::optional<mx::array> inject) = 0;
};

class HDecoderLayer {
 public:
  virtual ~HDecoderLayer() = default;
  // (x, skip, length) -> (output, pre-output: the activation before the transposed convolution).
  virtual std::pair<mx::array, mx::array> callAsFunction(const mx::array& x, const mx::array& skip,
                                                         int64_t length) = 0;
};

// One value per argument of HEncLayer's constructor, in the same order.
struct HEncLayerParams {
  int64_t inputChannels = 0;
  int64_t outputChannels = 0;
  int64_t kernelSize = 0;
  int64_t stride = 0;
  int64_t normGroups = 0;
  bool empty = false;
  bool freq = false;
  bool dconvEnabled = false;
  bool normEnabled = false;
  int64_t context = 0;
  int64_t dconvDepth = 0;
  float dconvComp = 0.0f;
  float dconvInit = 0.0f;
  bool pad = false;
  bool rewrite = false;
  bool dconvLstm = false;
  bool dconvAttn = false;
};

// One value per argument of HDecLayer's constructor, in the same order.
struct HDecLayerParams {
  int64_t inputChannels = 0;
  int64_t outputChannels = 0;
  bool last = false;
  int64_t kernelSize = 0;
  int64_t stride = 0;
  int64_t normGroups = 0;
  bool empty = false;
  bool freq = false;
  bool dconvEnabled = false;
  bool normEnabled = false;
  int64_t context = 0;
  int64_t dconvDepth = 0;
  float dconvComp = 0.0f;
  float dconvInit = 0.0f;
  bool pad = false;
  bool contextFreq = false;
  bool rewrite = false;
  bool dconvLstm = false;
  bool dconvAttn = false;
};

class HEncLayer : public nn::Module, public HEncoderLayer {
 public:
  // padValue = K / 4 when pad, else 0. conv: Conv2dNCHW(in -> out, (K, 1), stride (S, 1),
  // padding (padValue, 0)) when freq, else Conv1dNCL(in -> out, K, S, padValue). Unless empty:
  // norm1 = GroupNorm(G, out) when normEnabled, else identity; with rewrite, rewrite =
  // convolution out -> 2·out of kernel 1+2c (square when freq), padding c, and norm2 =
  // GroupNorm(G, 2·out) or identity; dconv = DConv(out, dconvComp, dconvDepth, dconvInit, 3,
  // dconvLstm, dconvAttn) when dconvEnabled and dconvDepth > 0. GroupNorm is GroupNormNCHW when
  // freq, GroupNormNCL otherwise, eps 1e-5.
  HEncLayer(int64_t inputChannels, int64_t outputChannels, int64_t kernelSize, int64_t stride, int64_t normGroups,
            bool empty, bool freq, bool dconvEnabled, bool normEnabled, int64_t context, int64_t dconvDepth,
            float dconvComp, float dconvInit, bool pad, bool rewrite, bool dconvLstm, bool dconvAttn);
  explicit HEncLayer(const HEncLayerParams& params);

  // Spectral form: x [B, Cin, F, T] -> [B, out, F', T]. Time form: x [B, Cin, T] (or
  // [B, C, F, T], read as [B, C·F, T]) zero-padded at the end to a multiple of the stride ->
  // [B, out, T']. inject (broadcast over frequency when it has 3 axes and the activation 4) is
  // added after the convolution. Throws LayerError when a child is not a DemucsUnaryLayer
  // ("Layer <type> does not conform to DemucsUnaryLayer"), and the children's errors.
  mx::array callAsFunction(const mx::array& x, std::optional<mx::array> inject) override;
  mx::array operator()(const mx::array& x, std::optional<mx::array> inject = std::nullopt) {
    return callAsFunction(x, std::move(inject));
  }
  std::string typeName() const override { return "HEncLayer"; }

  bool freq;
  int64_t kernelSizeValue;
  int64_t strideValue;
  bool empty;
  int64_t padValue;
  bool fusedNorm1;  // informative: norm1 is a group norm
  bool fusedNorm2;  // informative: norm2 is a group norm
  std::shared_ptr<nn::Module> conv;     // key "conv"
  std::shared_ptr<nn::Module> norm1;    // key "norm1"
  std::shared_ptr<nn::Module> norm2;    // key "norm2"
  std::shared_ptr<nn::Module> rewrite;  // key "rewrite"
  std::shared_ptr<DConv> dconv;         // key "dconv"
};

class HDecLayer : public nn::Module, public HDecoderLayer {
 public:
  // padValue = K / 4 when pad, else 0. convTr: ConvTranspose2dNCHW(in -> out, (K, 1), stride
  // (S, 1), no padding) when freq, else ConvTranspose1dNCL(in -> out, K, S). norm2 =
  // GroupNorm(G, out) or identity, always present. Unless empty: norm1 = GroupNorm(G, 2·in) or
  // identity; rewrite = convolution in -> 2·in, always (the rewrite argument is not consulted),
  // of kernel (kf, 1+2c) and padding (pf, c) when freq (kf = 1+2c, pf = c with contextFreq,
  // else 1 and 0), kernel 1+2c and padding c otherwise; dconv = DConv(in, dconvComp,
  // dconvEnabled ? dconvDepth : 0, dconvInit, 3, dconvLstm, dconvAttn), always present.
  HDecLayer(int64_t inputChannels, int64_t outputChannels, bool last, int64_t kernelSize, int64_t stride,
            int64_t normGroups, bool empty, bool freq, bool dconvEnabled, bool normEnabled, int64_t context,
            int64_t dconvDepth, float dconvComp, float dconvInit, bool pad, bool contextFreq, bool rewrite,
            bool dconvLstm, bool dconvAttn);
  explicit HDecLayer(const HDecLayerParams& params);

  // x (spectral form: [B, in, F, T], or [B, C, T] read as [B, in, −1, T]; time form: [B, in, T])
  // plus skip (ignored when empty), rewrite + GLU, DConv, then z = norm2(convTr(y)), trimmed:
  // spectral form, when padValue > 0, frequency rows padValue ..< max(padValue, F − padValue);
  // time form, positions padValue ..< min(padValue + length, T). z gets GELU unless last.
  // Returns (z, y), y being the activation before the transposed convolution.
  // Throws LayerError for a time-form trim that cannot be made (length < 0 or T < padValue),
  // for a child that is not a DemucsUnaryLayer, and the children's errors.
  std::pair<mx::array, mx::array> callAsFunction(const mx::array& x, const mx::array& skip,
                                                 int64_t length) override;
  std::pair<mx::array, mx::array> operator()(const mx::array& x, const mx::array& skip, int64_t length) {
    return callAsFunction(x, skip, length);
  }
  std::string typeName() const override { return "HDecLayer"; }

  bool last;  // may be changed between calls (the multi-band wrapper sets it for a call)
  bool freq;
  bool empty;
  int64_t padValue;
  int64_t channelsIn;
  int64_t strideValue;
  std::shared_ptr<nn::Module> convTr;   // key "conv_tr"
  std::shared_ptr<nn::Module> norm2;    // key "norm2"
  std::shared_ptr<nn::Module> norm1;    // key "norm1"
  std::shared_ptr<nn::Module> rewrite;  // key "rewrite"
  std::shared_ptr<DConv> dconv;         // key "dconv"
};

}  // namespace demucs
