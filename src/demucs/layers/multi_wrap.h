// Multi-band wrappers of the hybrid network's first spectral levels: the frequency axis is cut
// into bands at the split ratios and each band has its own copy of the level (own weights).
// MultiWrapEnc wraps an encoder level, MultiWrapDec a decoder level; both are called through
// HEncoderLayer / HDecoderLayer like the plain levels.
//
// Tensor names: "layers.{band}." followed by the level's own names, e.g.
// layers.2.conv.conv.weight for band 2.
//
// Band levels never pad their convolution (the encoder pads the band edges itself), and every
// band decoder has its rewrite convolution. Forward passes run on the separation queue, one at a
// time: the decoder sets its band levels' `last` flag for the length of a call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "demucs/layers/band_plan.h"
#include "demucs/layers/hybrid_layers.h"
#include "mx/array.h"
#include "nn/module.h"

namespace demucs {

class MultiWrapEnc : public nn::Module, public HEncoderLayer {
 public:
  // splitRatios.size() + 1 band levels, each HEncLayer(params) with pad off. Throws LayerError
  // for a split ratio that is not finite, and the levels' construction errors.
  MultiWrapEnc(const HEncLayerParams& params, std::vector<float> splitRatios);

  // The bands of an input of Fr frequency rows (K, S: the band level's kernel and stride;
  // pad = K / 4). A band below 1 ends at l0 = round(ratio · Fr) (float32 product, halves away
  // from zero), moved to a whole number of strides; the first band gets pad zero rows before,
  // the band of ratio >= 1 pad zero rows after; the next band starts K − S rows before the
  // previous limit. Throws LayerError when a band's limit falls below its start or beyond Fr
  // (the slice would clamp silently), or a band has fewer rows than the kernel.
  std::vector<EncoderBand> bands(int64_t Fr) const;

  // x [B, C, Fr, T] -> the bands' outputs concatenated on axis 2. inject is ignored. Throws the
  // refusals of bands().
  mx::array callAsFunction(const mx::array& x, std::optional<mx::array> inject) override;
  mx::array operator()(const mx::array& x, std::optional<mx::array> inject = std::nullopt) {
    return callAsFunction(x, std::move(inject));
  }
  std::string typeName() const override { return "MultiWrapEnc"; }

  bool empty = false;
  std::vector<float> splitRatios;
  std::vector<std::shared_ptr<HEncLayer>> layers;  // key "layers"
};

class MultiWrapDec : public nn::Module, public HDecoderLayer {
 public:
  // splitRatios.size() + 1 band levels, each HDecLayer(params) with pad off (rewrite is built
  // whatever params.rewrite says). Throws LayerError for a split ratio that is not finite.
  MultiWrapDec(const HDecLayerParams& params, std::vector<float> splitRatios);

  // The bands of an input of Fr rows: a band below 1 ends at round(ratio · Fr) as for the
  // encoder, the band of ratio >= 1 at Fr. Each band's transposed convolution gives
  // (rows − 1)·S + K rows; a band after the first loses its first S rows (summed onto the last
  // S rows of the band before), the first band its first S / 2 and the band of ratio >= 1 its
  // last S / 2 rows. Throws LayerError when a band is empty, ends below its start or beyond Fr,
  // or cannot give the S rows of the overlap.
  std::vector<DecoderBand> bands(int64_t Fr) const;

  // x and skip [B, C, Fr, T] -> (the bands decoded with `last` set, joined on axis 2, GELU
  // unless the first band level's `last`; zeros [1] as the pre-output). length is ignored.
  // The band levels' `last` flags are restored on every exit, errors included.
  std::pair<mx::array, mx::array> callAsFunction(const mx::array& x, const mx::array& skip,
                                                 int64_t length) override;
  std::pair<mx::array, mx::array> operator()(const mx::array& x, const mx::array& skip, int64_t length) {
    return callAsFunction(x, skip, length);
  }
  std::string typeName() const override { return "MultiWrapDec"; }

  bool empty = false;
  std::vector<float> splitRatios;
  std::vector<std::shared_ptr<HDecLayer>> layers;  // key "layers"
};

}  // namespace demucs
