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

// Grows the kernel buffer of `fd` to 1 MiB when it is a pipe, so that large blocks move in
// fewer, larger transfers; anything else, or a refusal, leaves it as it is.
void enlargePipe(int fd);

}  // namespace vora::detail
