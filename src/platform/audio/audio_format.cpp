/*
 * Turns a common format or a stream description into a checked AudioFormat, or into no value.
 * Linear PCM is judged by arithmetic on its flags and sizes alone; a compressed format is judged
 * by opening an FFmpeg encoder on a throwaway context. That trial takes its parameters from
 * settings(), so the object is built first and handed out only if the encoder opens. The trial
 * also clears the calling thread's record of FFmpeg's last error.
 */
#include "platform/audio/audio_format.h"

#include <cmath>

#include "platform/audio/ffmpeg_support.h"

namespace vora::audio {
namespace {

// FFmpeg keeps rates as int.
bool validRate(double rate) { return std::isfinite(rate) && rate >= 1 && rate <= 2147483647.0 && rate == std::floor(rate); }

// The largest frame a PCM container's block-align field holds.
constexpr std::uint32_t kMaxBytesPerFrame = 65535;

// The sizes must agree with the flags. Stereo 16-bit interleaved needs 2 x 2 = 4 bytes per frame;
// the same samples non-interleaved need 2, because the sizes then describe a single channel.
bool validLinearPCM(const StreamDescription& d) {
    const bool isFloat = d.formatFlags & kLinearPCMFlagIsFloat;
    const bool isSigned = d.formatFlags & kLinearPCMFlagIsSignedInteger;
    const bool nonInterleaved = d.formatFlags & kLinearPCMFlagIsNonInterleaved;
    // Exactly one of the two flags must be set: both together contradict each other, and neither
    // would mean unsigned samples.
    if (isFloat == isSigned) return false;
    if (isFloat ? d.bitsPerChannel != 32 : (d.bitsPerChannel != 16 && d.bitsPerChannel != 24 && d.bitsPerChannel != 32))
        return false;
    if (!(d.formatFlags & kLinearPCMFlagIsPacked)) return false;
    const std::uint64_t bytesPerSample = d.bitsPerChannel / 8;
    // Computed in 64 bits so that a huge channel count cannot wrap to a plausible size: 4 bytes x
    // 1073741825 channels would become 4 in 32 bits.
    const std::uint64_t frameBytes = nonInterleaved ? bytesPerSample : bytesPerSample * d.channelsPerFrame;
    return d.framesPerPacket == 1 && d.bytesPerFrame == frameBytes && d.bytesPerPacket == frameBytes &&
           frameBytes <= kMaxBytesPerFrame;
}

// A compressed format is accepted when its encoder opens with these parameters.
bool encoderAccepts(const AudioSettings& settings) {
    detail::beginFFmpegCalls();
    const auto choice = detail::chooseEncoder(settings);
    if (!choice.codec) return false;
    AVCodecContext* context = avcodec_alloc_context3(choice.codec);
    if (!context) return false;
    detail::configureEncoder(context, settings, choice.sampleFormat);
    const bool opened = avcodec_open2(context, choice.codec, nullptr) >= 0;
    // Runs whether or not the encoder opened; a context that failed to open must still be freed.
    avcodec_free_context(&context);
    return opened;
}

}  // namespace

std::optional<AudioFormat> AudioFormat::make(CommonFormat commonFormat, double sampleRate, std::uint32_t channels,
                                             bool interleaved) {
    StreamDescription d;
    d.sampleRate = sampleRate;
    d.formatID = kFormatLinearPCM;
    d.channelsPerFrame = channels;
    d.framesPerPacket = 1;
    switch (commonFormat) {
    case CommonFormat::float32:
        d.formatFlags = kLinearPCMFlagIsFloat | kLinearPCMFlagIsPacked;
        d.bitsPerChannel = 32;
        break;
    case CommonFormat::int16:
        d.formatFlags = kLinearPCMFlagIsSignedInteger | kLinearPCMFlagIsPacked;
        d.bitsPerChannel = 16;
        break;
    case CommonFormat::int32:
        d.formatFlags = kLinearPCMFlagIsSignedInteger | kLinearPCMFlagIsPacked;
        d.bitsPerChannel = 32;
        break;
    case CommonFormat::otherFormat:
        return std::nullopt;
    }
    if (!interleaved) d.formatFlags |= kLinearPCMFlagIsNonInterleaved;
    // The limit is checked before narrowing to 32 bits. Interleaved float32 passes with 16383
    // channels (65532 bytes) and is refused with 16384 (65536).
    const std::uint64_t frameBytes = std::uint64_t(d.bitsPerChannel / 8) * (interleaved ? channels : 1);
    if (frameBytes > kMaxBytesPerFrame) return std::nullopt;
    d.bytesPerFrame = d.bytesPerPacket = std::uint32_t(frameBytes);
    if (!validRate(sampleRate) || channels == 0) return std::nullopt;
    return AudioFormat(commonFormat, d, interleaved);
}

std::optional<AudioFormat> AudioFormat::make(const StreamDescription& d) {
    if (!validRate(d.sampleRate) || d.channelsPerFrame == 0) return std::nullopt;
    if (d.formatID == kFormatLinearPCM) {
        if (!validLinearPCM(d)) return std::nullopt;
        const bool interleaved = !(d.formatFlags & kLinearPCMFlagIsNonInterleaved);
        // A 24-bit integer layout matches none of the cases below and stays otherFormat, although
        // it is a valid file format.
        CommonFormat common = CommonFormat::otherFormat;
        if (d.formatFlags & kLinearPCMFlagIsFloat) common = CommonFormat::float32;
        else if (d.bitsPerChannel == 16) common = CommonFormat::int16;
        else if (d.bitsPerChannel == 32) common = CommonFormat::int32;
        return AudioFormat(common, d, interleaved);
    }
    if (d.formatID != kFormatAAC && d.formatID != kFormatAppleLossless && d.formatID != kFormatFLAC) return std::nullopt;
    AudioFormat format(CommonFormat::otherFormat, d, true);
    // settings() leaves bitRate absent, so the trial runs at the encoder's default; a bit rate
    // chosen later can still be refused.
    if (!encoderAccepts(format.settings())) return std::nullopt;
    return format;
}

AudioSettings AudioFormat::settings() const {
    AudioSettings s;
    s.formatID = description_.formatID;
    s.sampleRate = sampleRate_;
    s.channels = channels_;
    s.bitsPerChannel = description_.bitsPerChannel;
    // The format code is tested first because the flag bits have their linear PCM meaning only for
    // linear PCM.
    s.isFloat = description_.formatID == kFormatLinearPCM && (description_.formatFlags & kLinearPCMFlagIsFloat);
    s.isInterleaved = interleaved_;
    return s;
}

}  // namespace vora::audio
