#pragma once
// Shared by the audio file reader, writer and format checks; not part of the audio interface.

#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/audio/audio_format.h"

namespace vora::audio::detail {

// Routes FFmpeg's logging away from stderr (once per process) and clears this thread's record
// of the last error FFmpeg logged. Call before each group of FFmpeg calls.
void beginFFmpegCalls();

// "<action>: <FFmpeg's text for code>", followed by the last error line FFmpeg logged on this
// thread since beginFFmpegCalls() when it adds something.
std::string ffmpegFailure(const std::string& action, int code);

// The encoder and its input sample format for target settings, or nullptr when no encoder
// of this build handles them.
struct EncoderChoice {
    const AVCodec* codec = nullptr;
    AVSampleFormat sampleFormat = AV_SAMPLE_FMT_NONE;
};
EncoderChoice chooseEncoder(const AudioSettings& settings);

// Sets rate, channels (default layout), sample format and bit rate on a fresh context.
void configureEncoder(AVCodecContext* context, const AudioSettings& settings, AVSampleFormat sampleFormat);

}  // namespace vora::audio::detail
