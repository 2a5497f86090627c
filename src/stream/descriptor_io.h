// Raw descriptor reads and writes for the stream routines (internal to src/stream).
#pragma once

#include <cstddef>

namespace vora::detail {

// Writes all `size` bytes, looping over partial writes and interrupted calls.
// Returns false when a write fails (the bytes already written stay written).
bool writeAll(int fd, const void* data, std::size_t size);

// Reads until `size` bytes are in `data`, retrying interrupted calls. Returns false when the
// stream ends, a read fails or delivers nothing first.
bool readAll(int fd, void* data, std::size_t size);

}  // namespace vora::detail
