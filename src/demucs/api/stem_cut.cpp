/*
 * Turns the engine's raw sample values into a map of named stems, pairing the k-th source with the
 * k-th name. One overload copies slices out of a single flat buffer, the other takes over
 * ready-made buffers, one per source. Both check counts and sizes before building the first stem,
 * so a mismatch throws without a partial map.
 */
#include "demucs/api/stem_cut.h"

#include <string>

#include "demucs/api/demucs_error.h"

namespace demucs {

std::map<std::string, DemucsAudio> cutStems(std::span<const float> output, const std::vector<std::string>& names,
                                            int64_t channels, int64_t frames, int64_t sampleRate) {
  if (channels < 1 || frames < 0) throw DemucsError::invalidAudioData("channel and frame counts out of range");
  // Values in one stem: 2 channels of 3 frames give 6.
  const size_t stemLength = static_cast<size_t>(channels) * static_cast<size_t>(frames);
  // The division keeps the comparison free of overflow.
  if (stemLength > 0 && output.size() / stemLength < names.size()) {
    // The quotient counts whole sources only: 20 values at 6 per stem make 3, so four names fail
    // here. With zero frames the test is skipped, which also avoids dividing by zero.
    throw DemucsError::unsupportedModelBackend("model output holds " + std::to_string(output.size() / stemLength) +
                                               " sources, but " + std::to_string(names.size()) + " are named");
  }
  std::map<std::string, DemucsAudio> stems;
  for (size_t k = 0; k < names.size(); ++k) {
    const auto first = output.begin() + static_cast<std::ptrdiff_t>(k * stemLength);
    // insert_or_assign lets a repeated name overwrite the earlier stem, where emplace would keep
    // the first.
    stems.insert_or_assign(names[k], DemucsAudio(std::vector<float>(first, first + static_cast<std::ptrdiff_t>(stemLength)),
                                                 channels, sampleRate));
  }
  return stems;
}

std::map<std::string, DemucsAudio> cutStems(std::vector<std::vector<float>> sources,
                                            const std::vector<std::string>& names, int64_t channels, int64_t frames,
                                            int64_t sampleRate) {
  if (channels < 1 || frames < 0) throw DemucsError::invalidAudioData("channel and frame counts out of range");
  if (sources.size() < names.size()) {
    throw DemucsError::unsupportedModelBackend("model output holds " + std::to_string(sources.size()) +
                                               " sources, but " + std::to_string(names.size()) + " are named");
  }
  const size_t stemLength = static_cast<size_t>(channels) * static_cast<size_t>(frames);
  // Only buffers that have a name are checked; surplus ones may have any size, as they are never
  // read.
  for (size_t k = 0; k < names.size(); ++k) {
    if (sources[k].size() != stemLength) {
      throw DemucsError::invalidAudioData("source " + std::to_string(k) + " holds " +
                                          std::to_string(sources[k].size()) + " values, expected " +
                                          std::to_string(stemLength));
    }
  }
  std::map<std::string, DemucsAudio> stems;
  for (size_t k = 0; k < names.size(); ++k) {
    // Moving empties sources[k], so the size checks must stay in the loop before this one.
    stems.insert_or_assign(names[k], DemucsAudio(std::move(sources[k]), channels, sampleRate));
  }
  return stems;
}

}  // namespace demucs
