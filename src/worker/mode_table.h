// The worker's modes: the word on the command line and the weights file the start-up probes
// for an encrypted container. Words are compared exactly (case and all).
#pragma once

#include <optional>
#include <string_view>

namespace vora {

enum class Mode { roformer, wav2vec, mdx, demucs };

struct ModeEntry {
  Mode mode;
  std::string_view word;         // "roformer", "wav2vec", "mdx", "demucs"
  std::string_view weightsFile;  // "roformer.safetensors", ..., "htdemucs.safetensors"
};

// The entry for a command-line word; none for anything outside the table.
std::optional<ModeEntry> modeForWord(std::string_view word);
const ModeEntry& modeEntry(Mode mode);

}  // namespace vora
