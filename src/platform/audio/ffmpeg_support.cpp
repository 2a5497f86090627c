/*
 * Maps audio settings to an FFmpeg encoder and its input sample format, prepares encoder contexts,
 * and turns FFmpeg's failures into readable text. Logging and error text work as a pair: the
 * callback stores the latest error line in a thread-local string, beginFFmpegCalls() empties it,
 * and ffmpegFailure() quotes it. A caller therefore starts with beginFFmpegCalls(), or an older
 * failure's line may be quoted. For encoding, chooseEncoder() comes first, since its sample format
 * is an argument of configureEncoder().
 */
#include "platform/audio/ffmpeg_support.h"

#include <cstdio>
#include <mutex>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace vora::audio::detail {
namespace {

// One record per thread, so failures on different threads do not mix. A line logged on a thread
// FFmpeg started itself is not seen by the caller.
thread_local std::string lastLoggedError;

// Nothing of FFmpeg's may reach stderr; error lines are kept so that failures can quote them.
void logCallback(void* object, int level, const char* format, va_list arguments) {
    // FFmpeg's levels grow as severity falls, so this drops warnings and chattier output.
    if (level > AV_LOG_ERROR) return;
    char line[1024];
    int printPrefix = 0;
    av_log_format_line2(object, level, format, arguments, line, sizeof line, &printPrefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    // Drop the "[component @ 0x...] " prefix: the address means nothing to a reader.
    if (!text.empty() && text.front() == '[') {
        auto end = text.find("] ");
        if (end != std::string::npos) text.erase(0, end + 2);
    }
    // A blank line leaves the previous error in place.
    if (!text.empty()) lastLoggedError = text;
}

}  // namespace

// The callback is process-wide and installed once; the clearing happens on each call and touches
// only the calling thread's record.
void beginFFmpegCalls() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(logCallback);
    });
    lastLoggedError.clear();
}

std::string ffmpegFailure(const std::string& action, int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    std::string result = action + ": " + text;
    // The logged line is left out when it merely repeats the code's text.
    if (!lastLoggedError.empty() && lastLoggedError != text) result += " (" + lastLoggedError + ")";
    return result;
}

// A width without a matching sample format gives an empty choice even though the codec is known:
// FLAC at 32 bits sets the id but leaves the format at NONE.
EncoderChoice chooseEncoder(const AudioSettings& settings) {
    EncoderChoice choice;
    AVCodecID id = AV_CODEC_ID_NONE;
    switch (settings.formatID) {
    case kFormatLinearPCM:
        if (settings.isFloat && settings.bitsPerChannel == 32) {
            id = AV_CODEC_ID_PCM_F32LE;
            choice.sampleFormat = AV_SAMPLE_FMT_FLT;
        } else if (!settings.isFloat && settings.bitsPerChannel == 16) {
            id = AV_CODEC_ID_PCM_S16LE;
            choice.sampleFormat = AV_SAMPLE_FMT_S16;
        } else if (!settings.isFloat && settings.bitsPerChannel == 24) {
            // Takes 32-bit samples and keeps their top 24 bits.
            id = AV_CODEC_ID_PCM_S24LE;
            choice.sampleFormat = AV_SAMPLE_FMT_S32;
        } else if (!settings.isFloat && settings.bitsPerChannel == 32) {
            id = AV_CODEC_ID_PCM_S32LE;
            choice.sampleFormat = AV_SAMPLE_FMT_S32;
        }
        break;
    case kFormatAAC:
        // The sample width is ignored here, as AAC has none.
        id = AV_CODEC_ID_AAC;
        choice.sampleFormat = AV_SAMPLE_FMT_FLTP;
        break;
    case kFormatAppleLossless:
        id = AV_CODEC_ID_ALAC;
        if (settings.bitsPerChannel == 16) choice.sampleFormat = AV_SAMPLE_FMT_S16P;
        else if (settings.bitsPerChannel == 24 || settings.bitsPerChannel == 32) choice.sampleFormat = AV_SAMPLE_FMT_S32P;
        break;
    case kFormatFLAC:
        id = AV_CODEC_ID_FLAC;
        if (settings.bitsPerChannel == 16) choice.sampleFormat = AV_SAMPLE_FMT_S16;
        else if (settings.bitsPerChannel == 24) choice.sampleFormat = AV_SAMPLE_FMT_S32;
        break;
    default:
        break;
    }
    if (id == AV_CODEC_ID_NONE || choice.sampleFormat == AV_SAMPLE_FMT_NONE) return {};
    choice.codec = avcodec_find_encoder(id);
    if (!choice.codec) return {};
    return choice;
}

void configureEncoder(AVCodecContext* context, const AudioSettings& settings, AVSampleFormat sampleFormat) {
    context->sample_rate = int(settings.sampleRate);
    // One tick per sample, so timestamps in this time base count samples: at 48000 Hz, tick 48000
    // is one second.
    context->time_base = AVRational{1, context->sample_rate};
    context->sample_fmt = sampleFormat;
    // Releases what the old layout may own before it is overwritten.
    av_channel_layout_uninit(&context->ch_layout);
    av_channel_layout_default(&context->ch_layout, int(settings.channels));
    if (settings.bitRate) context->bit_rate = *settings.bitRate;
    // A 32-bit sample format carries both 24-bit and 32-bit audio, so the encoder must be told how
    // many bits count.
    if (sampleFormat == AV_SAMPLE_FMT_S32 || sampleFormat == AV_SAMPLE_FMT_S32P)
        context->bits_per_raw_sample = int(settings.bitsPerChannel);
}

}  // namespace vora::audio::detail
