// The array-facing members live apart so that code using only host buffers does not link the
// array layer.
#include "demucs/api/demucs_audio.h"
#include "demucs/api/demucs_error.h"

namespace demucs {
namespace {

const mx::array& checkedTwoDimensional(const mx::array& tensor) {
  if (tensor.ndim() != 2) throw DemucsError::invalidAudioShape(tensor.shape());
  return tensor;
}

}  // namespace

DemucsAudio::DemucsAudio(const mx::array& tensor, int64_t sampleRate)
    : DemucsAudio(checkedTwoDimensional(tensor).to_float_vector(), tensor.shape(0), sampleRate) {}

mx::array DemucsAudio::toArray() const {
  return mx::array(*channelMajorSamples_, mx::Shape{channels_, frameCount()});
}

}  // namespace demucs
