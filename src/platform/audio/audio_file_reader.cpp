#include "platform/audio/audio_file_reader.h"

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "platform/audio/audio_error.h"
#include "platform/audio/ffmpeg_support.h"
#include "platform/audio/large_blocks.h"

namespace vora::audio {
namespace {

struct InputCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

AudioFormat placeholderFormat() {
    return *AudioFormat::make(CommonFormat::float32, 1, 1, false);
}

// Appends frame's samples of channel c, as float, to out. Integer samples scale by a power of
// two (k / 2^(bits-1)), so every value of the file's width maps to an exact float where one exists.
template <typename T, typename Samples, typename Convert>
void appendChannel(const AVFrame* frame, int c, int channels, bool planar, Samples& out, Convert convert) {
    const int n = frame->nb_samples;
    float* dst = out.grow(std::size_t(n));
    if (planar) {
        const T* src = reinterpret_cast<const T*>(frame->extended_data[c]);
        for (int t = 0; t < n; ++t) dst[t] = convert(src[t]);
    } else {
        const T* src = reinterpret_cast<const T*>(frame->extended_data[0]) + c;
        for (int t = 0; t < n; ++t) dst[t] = convert(src[std::size_t(t) * channels]);
    }
}

template <typename Samples>
void appendFrame(const AVFrame* frame, std::vector<Samples>& planes) {
    const int channels = int(planes.size());
    const auto format = AVSampleFormat(frame->format);
    const bool planar = av_sample_fmt_is_planar(format);
    for (int c = 0; c < channels; ++c) {
        auto& out = planes[std::size_t(c)];
        switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8:
            appendChannel<std::uint8_t>(frame, c, channels, planar, out,
                                        [](std::uint8_t v) { return float(int(v) - 128) * (1.0f / 128.0f); });
            break;
        case AV_SAMPLE_FMT_S16:
            appendChannel<std::int16_t>(frame, c, channels, planar, out,
                                        [](std::int16_t v) { return float(v) * (1.0f / 32768.0f); });
            break;
        case AV_SAMPLE_FMT_S32:
            appendChannel<std::int32_t>(frame, c, channels, planar, out,
                                        [](std::int32_t v) { return float(v) * (1.0f / 2147483648.0f); });
            break;
        case AV_SAMPLE_FMT_S64:
            appendChannel<std::int64_t>(frame, c, channels, planar, out,
                                        [](std::int64_t v) { return float(v) * (1.0f / 9223372036854775808.0f); });
            break;
        case AV_SAMPLE_FMT_FLT:
            appendChannel<float>(frame, c, channels, planar, out, [](float v) { return v; });
            break;
        case AV_SAMPLE_FMT_DBL:
            appendChannel<double>(frame, c, channels, planar, out, [](double v) { return float(v); });
            break;
        default:
            throw AudioError(std::string("unsupported decoded sample format ") +
                             (av_get_sample_fmt_name(format) ? av_get_sample_fmt_name(format) : "?"));
        }
    }
}

}  // namespace

AudioFileReader::Samples::Samples(Samples&& other) noexcept
    : data(std::exchange(other.data, nullptr)), size(std::exchange(other.size, 0)),
      capacity(std::exchange(other.capacity, 0)) {}

AudioFileReader::Samples& AudioFileReader::Samples::operator=(Samples&& other) noexcept {
    if (this != &other) {
        std::free(data);
        data = std::exchange(other.data, nullptr);
        size = std::exchange(other.size, 0);
        capacity = std::exchange(other.capacity, 0);
    }
    return *this;
}

AudioFileReader::Samples::~Samples() { std::free(data); }

float* AudioFileReader::Samples::grow(std::size_t count) {
    if (size + count > capacity) {
        const std::size_t wanted = std::max(size + count, capacity + capacity / 2 + 4096);
        // realloc can move large blocks by remapping pages rather than copying them.
        auto* larger = static_cast<float*>(std::realloc(data, wanted * sizeof(float)));
        if (!larger) throw std::bad_alloc();
        data = larger;
        capacity = wanted;
        adviseLargeBlock(data, capacity * sizeof(float));
    }
    float* slot = data + size;
    size += count;
    return slot;
}

AudioFileReader::AudioFileReader(const std::filesystem::path& path) : processingFormat_(placeholderFormat()) {
    detail::beginFFmpegCalls();
    const std::string shown = path.string();
    // The "file:" prefix and the protocol list keep a path from being taken as a URL.
    const std::string url = "file:" + shown;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* rawInput = nullptr;
    int rc = avformat_open_input(&rawInput, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) throw AudioError(detail::ffmpegFailure("cannot open '" + shown + "'", rc));
    std::unique_ptr<AVFormatContext, InputCloser> input(rawInput);

    if ((rc = avformat_find_stream_info(input.get(), nullptr)) < 0)
        throw AudioError(detail::ffmpegFailure("cannot read '" + shown + "'", rc));
    int streamIndex = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // The search passes over audio streams without channels; such a stream still counts here.
    for (unsigned i = 0; streamIndex < 0 && i < input->nb_streams; ++i)
        if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) streamIndex = int(i);
    if (streamIndex < 0) throw AudioError(detail::ffmpegFailure("no audio in '" + shown + "'", streamIndex));
    AVStream* stream = input->streams[streamIndex];
    auto setProcessingFormat = [this](int rate, int channels) {
        StreamDescription d;
        d.sampleRate = rate > 0 ? rate : 0;
        d.formatID = kFormatLinearPCM;
        d.formatFlags = kLinearPCMFlagIsFloat | kLinearPCMFlagIsPacked | kLinearPCMFlagIsNonInterleaved;
        d.bytesPerPacket = d.bytesPerFrame = 4;
        d.framesPerPacket = 1;
        d.channelsPerFrame = std::uint32_t(std::max(channels, 0));
        d.bitsPerChannel = 32;
        processingFormat_ = AudioFormat(CommonFormat::float32, d, false);
    };
    // A stream that declares no channels has nothing to decode; its caller decides what that means.
    if (stream->codecpar->ch_layout.nb_channels <= 0) {
        setProcessingFormat(stream->codecpar->sample_rate, 0);
        return;
    }
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) throw AudioError(detail::ffmpegFailure("cannot decode '" + shown + "'", AVERROR_DECODER_NOT_FOUND));
    std::unique_ptr<AVCodecContext, CodecFreer> decoder(avcodec_alloc_context3(codec));
    if (!decoder) throw AudioError(detail::ffmpegFailure("cannot decode '" + shown + "'", AVERROR(ENOMEM)));
    // As many decoding threads as the codec can use (frame threads for FLAC, for instance).
    decoder->thread_count = 0;
    if ((rc = avcodec_parameters_to_context(decoder.get(), stream->codecpar)) < 0 ||
        (rc = avcodec_open2(decoder.get(), codec, nullptr)) < 0)
        throw AudioError(detail::ffmpegFailure("cannot decode '" + shown + "'", rc));

    int channels = stream->codecpar->ch_layout.nb_channels;
    int rate = stream->codecpar->sample_rate;
    bool haveFrame = false;
    channels_.clear();
    channels_.resize(std::size_t(std::max(channels, 0)));
    if (stream->duration > 0 && rate > 0) {
        const double seconds = double(stream->duration) * av_q2d(stream->time_base);
        const double frames = seconds * rate * 1.01 + 4096;
        if (frames > 0 && frames < 1e10)
            for (auto& plane : channels_) {
                plane.grow(std::size_t(frames));
                plane.size = 0;
            }
    }

    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    if (!packet || !frame) throw AudioError(detail::ffmpegFailure("cannot decode '" + shown + "'", AVERROR(ENOMEM)));

    auto drain = [&]() {
        for (;;) {
            int r = avcodec_receive_frame(decoder.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            if (r < 0) throw AudioError(detail::ffmpegFailure("cannot decode '" + shown + "'", r));
            const int frameChannels = frame->ch_layout.nb_channels;
            if (!haveFrame) {
                haveFrame = true;
                if (frameChannels != channels) {
                    channels = frameChannels;
                    channels_.clear();
                    channels_.resize(std::size_t(channels));
                }
                rate = frame->sample_rate;
            } else if (frameChannels != channels || frame->sample_rate != rate) {
                av_frame_unref(frame.get());
                throw AudioError("cannot decode '" + shown + "': the channel count or sample rate changes part way");
            }
            appendFrame(frame.get(), channels_);
            av_frame_unref(frame.get());
        }
    };

    for (;;) {
        rc = av_read_frame(input.get(), packet.get());
        if (rc == AVERROR_EOF) break;
        if (rc < 0) throw AudioError(detail::ffmpegFailure("cannot read '" + shown + "'", rc));
        if (packet->stream_index == streamIndex) {
            rc = avcodec_send_packet(decoder.get(), packet.get());
            av_packet_unref(packet.get());
            if (rc < 0 && rc != AVERROR(EAGAIN)) throw AudioError(detail::ffmpegFailure("cannot decode '" + shown + "'", rc));
            drain();
        } else {
            av_packet_unref(packet.get());
        }
    }
    avcodec_send_packet(decoder.get(), nullptr);
    drain();

    setProcessingFormat(rate, channels);
    length_ = channels_.empty() ? 0 : channels_[0].size;
}

void AudioFileReader::read(PCMBuffer& buffer) {
    const AudioFormat& f = buffer.format();
    if (f.channelCount() != processingFormat_.channelCount() || f.sampleRate() != processingFormat_.sampleRate())
        throw AudioError("cannot read into a buffer of another rate or channel count");
    const std::uint64_t frames = std::min<std::uint64_t>(buffer.frameCapacity(), length_ - position_);
    float* const* data = buffer.floatChannelData();
    if (data && frames > 0)
        for (std::size_t c = 0; c < channels_.size(); ++c)
            std::memcpy(data[c], channels_[c].data + position_, std::size_t(frames) * sizeof(float));
    buffer.setFrameLength(std::uint32_t(frames));
    position_ += frames;
}

}  // namespace vora::audio
