/*
 * Runs one copy of a level per frequency band and joins the results on axis 2. The constructors
 * build the copies from the same parameters, so the first copy's kernel and stride serve to plan
 * all bands. The encoder slices, pads and concatenates; the decoder also has to blend each band
 * into the one before it, trim the outer edges and delay the activation until the bands are
 * joined.
 */
#include "demucs/layers/multi_wrap.h"

#include <cmath>
#include <limits>
#include <string>

#include "demucs/layers/layer_error.h"
#include "demucs/layers/layout_wrappers.h"
#include "mx/fused.h"
#include "mx/ops.h"
#include "nn/activations.h"

namespace demucs {

namespace {

std::vector<float> checkedRatios(std::vector<float> ratios, const char* who) {
  for (float r : ratios) {
    if (!std::isfinite(r)) throw LayerError(std::string(who) + ": split ratio " + std::to_string(r) + " is not finite");
  }
  return ratios;
}

// The band's ratio: the split ratios, then 1 for the last band.
float ratioOf(const std::vector<float>& ratios, size_t band) { return band < ratios.size() ? ratios[band] : 1.0f; }

// Puts the saved `last` back however the call ends.
class LastFlagScope {
 public:
  // saved_ is read in the initialiser list, before the body overwrites the flag.
  explicit LastFlagScope(HDecLayer& layer) : layer_(layer), saved_(layer.last) { layer_.last = true; }
  ~LastFlagScope() { layer_.last = saved_; }
  LastFlagScope(const LastFlagScope&) = delete;
  LastFlagScope& operator=(const LastFlagScope&) = delete;

 private:
  HDecLayer& layer_;
  bool saved_;
};

}  // namespace

MultiWrapEnc::MultiWrapEnc(const HEncLayerParams& params, std::vector<float> ratios)
    : splitRatios(checkedRatios(std::move(ratios), "MultiWrapEnc")) {
  // ratios has been moved from by now, so the loop below counts the member. Its <= adds the last
  // band: ratios 0.25 and 0.5 give 3 levels.
  HEncLayerParams band = params;
  band.pad = false;
  for (size_t i = 0; i <= splitRatios.size(); ++i) layers.push_back(std::make_shared<HEncLayer>(band));
  registerModuleList("layers", layers);
}

std::vector<EncoderBand> MultiWrapEnc::bands(int64_t Fr) const {
  return encoderBands(splitRatios, layers.front()->kernelSizeValue, layers.front()->strideValue, Fr);
}

mx::array MultiWrapEnc::callAsFunction(const mx::array& x, std::optional<mx::array> /*inject*/) {
  const std::vector<EncoderBand> plan = bands(x.shape(2));
  std::vector<mx::array> outputs;
  for (size_t i = 0; i < plan.size(); ++i) {
    const EncoderBand& b = plan[i];
    mx::array y = mx::slice_axis(x, 2, b.start, b.limit);
    if (b.padBefore > 0 || b.padAfter > 0) y = mx::fast::pad(y, {{0, 0}, {0, 0}, {b.padBefore, b.padAfter}, {0, 0}});
    outputs.push_back((*layers[i])(y));
  }
  return mx::concatenate(outputs, 2);
}

MultiWrapDec::MultiWrapDec(const HDecLayerParams& params, std::vector<float> ratios)
    : splitRatios(checkedRatios(std::move(ratios), "MultiWrapDec")) {
  HDecLayerParams band = params;
  band.pad = false;
  for (size_t i = 0; i <= splitRatios.size(); ++i) layers.push_back(std::make_shared<HDecLayer>(band));
  registerModuleList("layers", layers);
}

// K is the rows of the transposed kernel, taken from axis 1 of the weight; another kind of layer
// passes 0 to decoderBands.
std::vector<DecoderBand> MultiWrapDec::bands(int64_t Fr) const {
  const auto* tr = dynamic_cast<const ConvTranspose2dNCHW*>(layers.front()->convTr.get());
  const int64_t K = tr != nullptr ? tr->conv->weight.shape(1) : 0;  // spectral bands only
  return decoderBands(splitRatios, K, layers.front()->strideValue, Fr);
}

std::pair<mx::array, mx::array> MultiWrapDec::callAsFunction(const mx::array& x, const mx::array& skip,
                                                             int64_t /*length*/) {
  const std::vector<DecoderBand> plan = bands(x.shape(2));
  std::vector<mx::array> outputs;
  for (size_t i = 0; i < plan.size(); ++i) {
    const DecoderBand& b = plan[i];
    HDecLayer& L = *layers[i];
    const int64_t S = L.strideValue;
    // The scope closes with the lambda, so the flag is back to its own value before the test after
    // the loop reads it.
    mx::array out = [&] {
      const LastFlagScope scope(L);
      return L(mx::slice_axis(x, 2, b.start, b.limit), mx::slice_axis(skip, 2, b.start, b.limit), 0).first;
    }();
    if (!outputs.empty()) {
      // Adjacent bands overlap by S rows: sum them and take out the bias counted twice.
      mx::array head = mx::slice_axis(out, 2, 0, S);
      if (auto* tr = dynamic_cast<ConvTranspose2dNCHW*>(L.convTr.get()); tr != nullptr && tr->conv->bias) {
        head = mx::subtract(head, mx::reshape(*tr->conv->bias, {1, -1, 1, 1}));
      }
      const mx::array& prev = outputs.back();
      const int64_t P = prev.shape(2);
      // Rewrites the tail of the stored band. With K = 8 and S = 4, a first band of 10 rows gives
      // 9·4 + 8 = 44, or 42 once its front is trimmed; rows 38 ..< 42 then receive this band's
      // first 4.
      outputs.back() = mx::concatenate(
          {mx::slice_axis(prev, 2, 0, P - S), mx::add(mx::slice_axis(prev, 2, P - S, P), head)}, 2);
      out = mx::slice_axis(out, 2, S, out.shape(2));
    }
    const float ratio = ratioOf(splitRatios, i);
    // The outer edges are trimmed after the overlap is handled. The size tests skip a trim that
    // would leave no rows.
    if (ratio >= 1.0f && S / 2 < out.shape(2)) out = mx::slice_axis(out, 2, 0, out.shape(2) - S / 2);
    if (b.start == 0 && S / 2 < out.shape(2)) out = mx::slice_axis(out, 2, S / 2, out.shape(2));
    outputs.push_back(out);
  }
  mx::array result = mx::concatenate(outputs, 2);
  // GELU is not linear, so it has to wait until the overlapping rows are summed.
  if (!layers.front()->last) result = nn::gelu(result);
  return {result, mx::zeros({1}, mx::float32)};
}

}  // namespace demucs
