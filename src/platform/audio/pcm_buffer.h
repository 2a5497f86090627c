#pragma once
// A buffer of float32, non-interleaved samples: one contiguous block holding channel after
// channel, each frameCapacity long, and a frame length (how many frames are valid). Owns its
// storage; movable, not copyable; one thread at a time.
//
// Blocks of audio run to hundreds of megabytes, and every fresh page costs a fault on first
// touch, so a block can be handed in (adoptSamples) and out (takeChannelMajor) without a copy.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/audio/audio_format.h"

namespace vora::audio {

class PCMBuffer {
public:
    // Refused (no value) when the format is not float32 non-interleaved, when frameCapacity
    // exceeds 4294967295 (a 32-bit frame count) or when the storage cannot be allocated.
    // Samples start at zero; the frame length starts at 0.
    static std::optional<PCMBuffer> make(const AudioFormat& format, std::uint64_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return capacity_; }
    std::uint32_t frameLength() const { return length_; }
    // Clamped to the capacity.
    void setFrameLength(std::uint32_t frames) { length_ = frames < capacity_ ? frames : capacity_; }
    // One pointer per channel (channel c starts at c x frameCapacity of one block); nullptr
    // only in a buffer that has been moved from.
    float* const* floatChannelData() { return channelPointers_.empty() ? nullptr : channelPointers_.data(); }
    const float* const* floatChannelData() const {
        return channelPointers_.empty() ? nullptr : channelPointers_.data();
    }

    // Replaces the storage with samples, which must hold exactly channels x frameCapacity
    // values laid out as above (returns false, changing nothing, otherwise). The frame length
    // is kept.
    bool adoptSamples(std::vector<float>&& samples);
    // The first frameLength frames of each channel as one channel-major sequence (channel c,
    // frame t at c x frameLength + t). Empties the buffer: afterwards it is as moved from.
    // Hands the adopted storage over without a copy when frameLength equals the capacity.
    std::vector<float> takeChannelMajor();

private:
    PCMBuffer(const AudioFormat& format, std::uint32_t capacity) : format_(format), capacity_(capacity) {}
    void pointChannelsAt(float* storage);

    AudioFormat format_;
    std::uint32_t capacity_;
    std::uint32_t length_ = 0;
    struct Free {
        void operator()(float* p) const;
    };
    // Either the block of make() or adopted samples.
    std::unique_ptr<float, Free> storage_;
    std::vector<float> adopted_;
    std::vector<float*> channelPointers_;
};

}  // namespace vora::audio
