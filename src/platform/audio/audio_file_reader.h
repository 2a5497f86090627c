#pragma once
// Reading an audio file of any format FFmpeg decodes. Opening decodes the whole file (so that
// its length is exact), keeps the samples as float at the file's own rate and channel count,
// and closes the file: no file stays open after the constructor returns. One thread at a time.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/audio/audio_format.h"
#include "platform/audio/pcm_buffer.h"

namespace vora::audio {

class AudioFileReader {
public:
    // Opens and decodes the file at path (a plain file path; never a URL or protocol).
    // Throws AudioError when the file cannot be opened, holds no audio stream, has no decoder,
    // fails to decode, or changes its rate or channel count part way.
    explicit AudioFileReader(const std::filesystem::path& path);

    // float32, non-interleaved, at the file's rate and channel count. A file whose audio stream
    // declares 0 channels opens with a channel count of 0 and length 0.
    const AudioFormat& processingFormat() const { return processingFormat_; }
    // Frames in the file.
    std::uint64_t length() const { return length_; }
    // Copies up to the buffer's capacity of frames from the current read position into it and
    // sets its frame length to the frames copied (0 at the end). Throws AudioError when the
    // buffer's rate or channel count differs from the processing format.
    void read(PCMBuffer& buffer);

private:
    AudioFormat processingFormat_;
    std::uint64_t length_ = 0;
    std::uint64_t position_ = 0;
    // Decoded samples of one channel; grown without zero-filling, since every slot is written.
    struct Samples {
        float* data = nullptr;
        std::size_t size = 0;
        std::size_t capacity = 0;
        Samples() = default;
        Samples(Samples&& other) noexcept;
        Samples& operator=(Samples&& other) noexcept;
        ~Samples();
        float* grow(std::size_t count);  // room for count more samples at the end
    };
    std::vector<Samples> channels_;
};

}  // namespace vora::audio
