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
    // buffer's rate or channel count differs from the processing format. A first read into a
    // buffer whose capacity is the whole length hands the decoded block over instead of
    // copying it.
    void read(PCMBuffer& buffer);

private:
    AudioFormat processingFormat_;
    std::uint64_t length_ = 0;
    std::uint64_t position_ = 0;
    // Decoded samples, channel after channel, each stride_ frames long while decoding and
    // length_ long once the file is decoded.
    std::vector<float> samples_;
    std::size_t channelCount_ = 0;
    std::size_t stride_ = 0;
    // Room for count more frames in every channel; returns where they go in channel 0.
    float* grow(std::size_t count);
    void compact();
};

}  // namespace vora::audio
