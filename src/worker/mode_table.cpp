/*
 * Finds a mode by its exact word or by its enumerator, scanning one constant table.
 */
#include "worker/mode_table.h"

namespace vora {

namespace {
// Each enumerator needs a row: modeEntry answers with the first row, roformer, for a mode it
// cannot find.
constexpr ModeEntry kModes[] = {
    {Mode::roformer, "roformer", "roformer.safetensors"},
    {Mode::wav2vec, "wav2vec", "wav2vec.safetensors"},
    {Mode::mdx, "mdx", "mdx.safetensors"},
    {Mode::demucs, "demucs", "htdemucs.safetensors"},
};
}  // namespace

std::optional<ModeEntry> modeForWord(std::string_view word) {
  for (const ModeEntry& e : kModes) {
    if (e.word == word) return e;
  }
  return std::nullopt;
}

const ModeEntry& modeEntry(Mode mode) {
  for (const ModeEntry& e : kModes) {
    if (e.mode == mode) return e;
  }
  return kModes[0];  // unreachable: every Mode is in the table
}

}  // namespace vora
