#pragma once
// Descriptions of audio sample formats, the way the audio file services take them: a common
// format (float32, int16, int32 samples in memory) or a basic stream description (rate, format
// code, flags, packet and frame sizes, channels, bits per channel). Either may be refused, in
// which case the factory returns no format. Values, freely copied between threads.

#include <cstdint>
#include <optional>

namespace vora::audio {

// Format code from four ASCII characters read as a big-endian 32-bit number.
constexpr std::uint32_t fourCC(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

inline constexpr std::uint32_t kFormatLinearPCM = fourCC("lpcm");
inline constexpr std::uint32_t kFormatAAC = fourCC("aac ");
inline constexpr std::uint32_t kFormatAppleLossless = fourCC("alac");
inline constexpr std::uint32_t kFormatFLAC = fourCC("flac");

// Linear PCM format flags.
inline constexpr std::uint32_t kLinearPCMFlagIsFloat = 1;
inline constexpr std::uint32_t kLinearPCMFlagIsSignedInteger = 4;
inline constexpr std::uint32_t kLinearPCMFlagIsPacked = 8;
inline constexpr std::uint32_t kLinearPCMFlagIsNonInterleaved = 32;

enum class CommonFormat { otherFormat, float32, int16, int32 };

struct StreamDescription {
    double sampleRate = 0;
    std::uint32_t formatID = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;
    std::uint32_t reserved = 0;
};

// What a file writer needs to know of its target format. bitRate is the encoder's bit rate in
// bits per second (the bit-rate key of the settings); absent means the encoder's default.
struct AudioSettings {
    std::uint32_t formatID = 0;
    double sampleRate = 0;
    std::uint32_t channels = 0;
    std::uint32_t bitsPerChannel = 0;  // 0 for a codec without a fixed sample width (AAC)
    bool isFloat = false;
    bool isInterleaved = true;
    std::optional<std::int64_t> bitRate;
};

class AudioFormat {
public:
    // A format of samples in memory. Refused (no value) when the rate is not a whole number of
    // frames per second in [1, 2147483647] or channels is 0.
    static std::optional<AudioFormat> make(CommonFormat commonFormat, double sampleRate, std::uint32_t channels,
                                           bool interleaved);
    // A file format. Refused when the rate or channel count is out of range as above, when a
    // linear PCM description is not a packed signed 16/24/32-bit integer or 32-bit float layout
    // whose sizes agree, or whose frame (channels x bytes per sample) exceeds 65535 bytes, and
    // when a compressed format's encoder (AAC, ALAC, FLAC) refuses the rate, the channel count or
    // the sample width. Any other format code is refused.
    static std::optional<AudioFormat> make(const StreamDescription& description);

    double sampleRate() const { return sampleRate_; }
    std::uint32_t channelCount() const { return channels_; }
    bool isInterleaved() const { return interleaved_; }
    // The common format of samples in memory; otherFormat for compressed and 24-bit formats.
    CommonFormat commonFormat() const { return commonFormat_; }
    const StreamDescription& streamDescription() const { return description_; }
    AudioSettings settings() const;

private:
    friend class AudioFileReader;
    AudioFormat(CommonFormat common, const StreamDescription& description, bool interleaved)
        : commonFormat_(common), description_(description), sampleRate_(description.sampleRate),
          channels_(description.channelsPerFrame), interleaved_(interleaved) {}

    CommonFormat commonFormat_;
    StreamDescription description_;
    double sampleRate_;
    std::uint32_t channels_;
    bool interleaved_;
};

}  // namespace vora::audio
