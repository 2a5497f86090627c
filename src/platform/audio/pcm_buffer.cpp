/*
 * Keeps planar float samples in one block, owned either by storage_ (from make()) or by adopted_
 * (from a caller's vector). channelPointers_ points into whichever is in use, so a change of block
 * must be followed by pointChannelsAt(). An empty pointer list marks a buffer whose contents have
 * been given away.
 */
#include "platform/audio/pcm_buffer.h"

#include "platform/large_blocks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace vora::audio {

// The block comes from calloc, so it must go back through free, not delete.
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
    vora::adviseLargeBlock(storage, count * sizeof(float));
    try {
        buffer.channelPointers_.resize(channels);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    buffer.pointChannelsAt(storage);
    return buffer;
}

// With a capacity of 1000 frames, channel 1 starts at sample 1000, whatever the frame length is.
void PCMBuffer::pointChannelsAt(float* storage) {
    for (std::size_t c = 0; c < channelPointers_.size(); ++c) channelPointers_[c] = storage + c * std::size_t(capacity_);
}

bool PCMBuffer::adoptSamples(std::vector<float>&& samples) {
    // The emptiness test matters: on an emptied buffer an empty vector would otherwise match the
    // expected size of 0.
    if (channelPointers_.empty() || samples.size() != channelPointers_.size() * std::size_t(capacity_)) return false;
    adopted_ = std::move(samples);
    storage_.reset();
    // An empty vector may hold no block at all; the pointers still need somewhere to point.
    if (adopted_.empty()) adopted_.reserve(1);
    pointChannelsAt(adopted_.data());
    return true;
}

std::vector<float> PCMBuffer::takeChannelMajor() {
    std::vector<float> out;
    if (channelPointers_.empty()) return out;
    const std::size_t channels = channelPointers_.size(), frames = length_;
    // No storage_ means the samples are adopted. A shorter length leaves gaps between channels, so
    // they are packed instead: with capacity 4 and length 3, channel 1 moves from offset 4 to 3.
    if (!storage_ && frames == capacity_) {
        out = std::move(adopted_);
    } else {
        out.reserve(channels * frames);
        vora::prepareLargeBlock(out.data(), out.capacity() * sizeof(float));
        for (std::size_t c = 0; c < channels; ++c)
            out.insert(out.end(), channelPointers_[c], channelPointers_[c] + frames);
    }
    storage_.reset();
    adopted_ = {};
    channelPointers_.clear();
    capacity_ = length_ = 0;
    return out;
}

}  // namespace vora::audio
