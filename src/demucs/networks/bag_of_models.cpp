/*
 * Averages the outputs of several models, weighted per member and source. The constructor
 * normalises the weights to one full row per member and sums them into totals_; predict() then
 * adds up weighted member outputs in [B, S, C, T] and divides by those totals. Members that can
 * return an unevaluated array join one computation that runs at the end.
 */
#include "demucs/networks/bag_of_models.h"

#include <utility>

#include "demucs/api/demucs_error.h"
#include "demucs/engine/gpu_predictable.h"
#include "mx/ops.h"
#include "mx/transforms.h"

namespace demucs {
namespace {

// The divisor's floor: a source whose weights are all zero comes out as zeros, not NaN.
constexpr float minimumTotal = 1e-8f;

int64_t elementCount(int64_t batchSize, int64_t channels, int64_t frames, size_t available) {
  int64_t count = 0;
  // Signs are tested before multiplying, since two negative sizes would give a positive count. For
  // example, 2 x 2 x 100 needs exactly 400 values.
  if (batchSize < 0 || channels < 0 || frames < 0 ||
      __builtin_mul_overflow(batchSize, channels, &count) ||
      __builtin_mul_overflow(count, frames, &count) || static_cast<uint64_t>(count) != available) {
    throw DemucsError::invalidAudioData("batchData count mismatch");
  }
  return count;
}

}  // namespace

BagOfModels::BagOfModels(DemucsModelDescriptor descriptor,
                         std::vector<std::shared_ptr<StemSeparationModel>> models,
                         std::optional<std::vector<std::vector<float>>> weights)
    : descriptor_(std::move(descriptor)), models_(std::move(models)) {
  // Reads the member descriptor_, because the parameter has already been moved from.
  const size_t S = descriptor_.sourceNames().size();
  const std::vector<float> ones(S, 1.0f);
  const std::vector<std::vector<float>> given = weights ? std::move(*weights) : std::vector<std::vector<float>>{};
  // One row per member, so that prediction never reads past the rows.
  weights_.reserve(models_.size());
  for (size_t i = 0; i < models_.size(); ++i) {
    // A row of the wrong length is replaced as a whole, not padded: with S = 4, a row of three
    // weights becomes four ones.
    weights_.push_back(i < given.size() && given[i].size() == S ? given[i] : ones);
  }
  totals_.assign(S, 0.0f);
  for (const auto& row : weights_) {
    for (size_t j = 0; j < S; ++j) totals_[j] += row[j];
  }
}

std::vector<float> BagOfModels::predict(const std::vector<float>& batchData, int64_t batchSize,
                                        int64_t channels, int64_t frames,
                                        const std::optional<SeparationMonitor>& monitor) {
  // Called for its check alone; it must come before the array below takes this shape.
  elementCount(batchSize, channels, frames, batchData.size());
  const auto S = static_cast<int64_t>(descriptor_.sourceNames().size());
  if (models_.empty()) return std::vector<float>(static_cast<size_t>(batchSize * S * channels * frames), 0.0f);

  const mx::array input(batchData, {batchSize, channels, frames});
  std::optional<mx::array> sum;
  for (size_t i = 0; i < models_.size(); ++i) {
    if (monitor) monitor->checkpoint();
    // The shape lets one weight per source broadcast over batch, channels and time.
    const mx::array rowWeights(weights_[i], {1, S, 1, 1});
    mx::array y = [&] {
      if (auto* lazy = dynamic_cast<GPUPredictable*>(models_[i].get())) {
        return lazy->predictGPU(input, monitor);
      }
      // Other members return host values, which are wrapped back into an array to join the same
      // sum.
      return mx::array(models_[i]->predict(batchData, batchSize, channels, frames, monitor),
                       {batchSize, S, channels, frames});
    }();
    const mx::array weighted = mx::multiply(y, rowWeights);
    sum = sum ? mx::add(*sum, weighted) : weighted;
  }
  // With weights 1 and 3 for a source, outputs 0.2 and 0.6 sum to 2.0 and, divided by 4, give 0.5.
  const mx::array divisor = mx::maximum(mx::array(totals_, {1, S, 1, 1}), mx::array(minimumTotal));
  // Made contiguous so that the pointer below can be read linearly in [B, S, C, T] order.
  mx::array out = mx::contiguous(mx::astype(mx::divide(*sum, divisor), mx::float32));
  mx::eval(out);
  const float* data = out.data<float>();
  return std::vector<float>(data, data + out.size());
}

}  // namespace demucs
