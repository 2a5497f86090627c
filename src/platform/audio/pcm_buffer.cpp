#include "platform/audio/pcm_buffer.h"

#include "platform/audio/large_blocks.h"

#include <cstdlib>
#include <limits>

namespace vora::audio {

void PCMBuffer::Free::operator()(float* p) const { std::free(p); }

std::optional<PCMBuffer> PCMBuffer::make(const AudioFormat& format, std::uint64_t frameCapacity) {
    if (format.commonFormat() != CommonFormat::float32 || format.isInterleaved()) return std::nullopt;
    if (frameCapacity > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const std::size_t channels = format.channelCount();
    const std::size_t count = channels * std::size_t(frameCapacity);
    PCMBuffer buffer(format, std::uint32_t(frameCapacity));
    // calloc: zeroed pages come from the system lazily, so a long buffer costs nothing up front.
    float* storage = static_cast<float*>(std::calloc(count == 0 ? 1 : count, sizeof(float)));
    if (!storage) return std::nullopt;
    buffer.storage_.reset(storage);
    adviseLargeBlock(storage, count * sizeof(float));
    try {
        buffer.channelPointers_.resize(channels);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    for (std::size_t c = 0; c < channels; ++c) buffer.channelPointers_[c] = storage + c * std::size_t(frameCapacity);
    return buffer;
}

}  // namespace vora::audio
