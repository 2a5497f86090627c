#pragma once
// Memory advice for blocks that span many megabytes (audio samples, request payloads, weights). On virtual machines the
// first touch of every fresh page is costly; asking for huge pages lets one fault map 2 MiB, and
// faulting a block in from several threads at once spreads what remains of the cost.

#include <cstddef>
#include <vector>

namespace vora {

// Advises the system to back the whole pages inside [data, data + bytes) with huge pages.
// Only advice: contents and ownership are unchanged, and failure (or a small block) is ignored.
// Any thread may call.
void adviseLargeBlock(void* data, std::size_t bytes) noexcept;

// adviseLargeBlock, then maps in every page of [data, data + bytes) ahead of use, from a few
// short-lived threads when the block is large, so that the writes that follow do not fault.
// For freshly allocated blocks that are about to be written whole. Contents are unchanged
// (fresh pages read as zero); failure is ignored (the pages then fault in on first use).
// Blocks until done. Any thread may call.
void prepareLargeBlock(void* data, std::size_t bytes) noexcept;

// n zero floats, their pages mapped in by prepareLargeBlock before the zeros are written.
std::vector<float> zeroedLargeFloats(std::size_t n);

}  // namespace vora
