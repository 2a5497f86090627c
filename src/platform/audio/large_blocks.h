#pragma once
// Memory advice for blocks of audio samples that span many megabytes. On virtual machines the
// first touch of every fresh page is costly; asking for huge pages lets one fault map 2 MiB.

#include <cstddef>

namespace vora::audio {

// Advises the system to back the whole pages inside [data, data + bytes) with huge pages.
// Only advice: contents and ownership are unchanged, and failure (or a small block) is ignored.
// Any thread may call.
void adviseLargeBlock(void* data, std::size_t bytes) noexcept;

}  // namespace vora::audio
