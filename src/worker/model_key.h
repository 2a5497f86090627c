// The container key of the process: received once from the key line at start-up, before any
// model is built, and only read afterwards (by the weight loader). Absent when the mode's
// weights file is not a container. Never logged, shown or written anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace vora {

using ModelKey = std::array<std::uint8_t, 32>;

// The process key, or none. Any thread, once start-up has set it.
const std::optional<ModelKey>& modelKey();

// Start-up (and tests of the weight loader) only, on the main thread before any model exists.
void setModelKey(const std::optional<ModelKey>& key);

}  // namespace vora
