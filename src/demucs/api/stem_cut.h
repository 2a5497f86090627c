// Cutting the separation engine's output into named stems.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "demucs/api/demucs_audio.h"

namespace demucs {

// The engine output holds sources one after another, each `channels` x `frames` values,
// channel-major. Stem k takes values k*C*F ... (k+1)*C*F - 1 and is stored under names[k] at
// `sampleRate`; a name listed twice keeps the later stem, and no names give an empty map.
// Sources past the last name are dropped. Throws DemucsError::unsupportedModelBackend when the
// output holds fewer sources than there are names (for frames > 0), and
// DemucsError::invalidAudioData when the counts are out of range.
std::map<std::string, DemucsAudio> cutStems(std::span<const float> output, const std::vector<std::string>& names,
                                            int64_t channels, int64_t frames, int64_t sampleRate);

// The same cut of an output held as one buffer per source (SeparationEngine::separateSources):
// stem k takes buffer k over, without a copy. Throws DemucsError::unsupportedModelBackend when
// there are fewer buffers than names, and DemucsError::invalidAudioData when the counts are out
// of range or a named buffer does not hold channels x frames values.
std::map<std::string, DemucsAudio> cutStems(std::vector<std::vector<float>> sources,
                                            const std::vector<std::string>& names, int64_t channels, int64_t frames,
                                            int64_t sampleRate);

}  // namespace demucs
