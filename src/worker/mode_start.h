// The hand-over from start-up to the mode.
#pragma once

#include <filesystem>

#include "worker/mode_table.h"

namespace vora {

// Builds the mode's model from the model folder `dir` (absolute, without a trailing "/", as
// start-up forms it; its existence is not checked before), writes the start-up line and the
// readiness line, and serves requests until the process ends; never returns. The container
// key, when the key line was read, is modelKey() (worker/model_key.h), already set. A model
// that cannot be built ends through fail("mở model lỗi: " + the error's text).
// Main thread, after start-up.
[[noreturn]] void startMode(Mode mode, const std::filesystem::path& dir);

}  // namespace vora
