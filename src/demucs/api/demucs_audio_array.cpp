// The array-facing members live apart so that code using only host buffers does not link the
// array layer.
#include "demucs/api/demucs_audio.h"
#include "demucs/api/demucs_error.h"

namespace demucs {
namespace {

// Both helpers check the rank, so whichever argument is evaluated first reports the shape.
const mx::array& checkedTwoDimensional(const mx::array& tensor) {
  if (tensor.ndim() != 2) throw DemucsError::invalidAudioShape(tensor.shape());
  return tensor;
}
std::vector<float> samplesOf(const mx::array& tensor) {
  return checkedTwoDimensional(tensor).to_float_vector();
}
int64_t channelsOf(const mx::array& tensor) { return checkedTwoDimensional(tensor).shape(0); }

}  // namespace

DemucsAudio::DemucsAudio(const mx::array& tensor, int64_t sampleRate)
    : DemucsAudio(samplesOf(tensor), channelsOf(tensor), sampleRate) {}

mx::array DemucsAudio::toArray() const {
  return mx::array(*channelMajorSamples_, mx::Shape{channels_, frameCount()});
}

}  // namespace demucs
