/*
 * Decodes a whole audio file into memory once, then serves it in pieces. The constructor pulls the
 * packets of one audio stream through FFmpeg's decoder, and convertFrame appends each decoded
 * frame as floats to samples_, a single block in which channel c starts at c * stride_. grow
 * widens that stride while the true length is still unknown; compact closes the gaps at the end,
 * so that channel c starts at c * length_, the layout read depends on. read then advances
 * position_, either copying frames or handing the entire block over.
 */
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
#include "platform/large_blocks.h"

namespace vora::audio {
namespace {

// FFmpeg's free functions take the address of a pointer and null it. Here that pointer is the
// deleter's own parameter, which is why a local copy is enough; the deleters below work the same
// way.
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

// Fills processingFormat_ until the stream is known; setProcessingFormat replaces it before either
// normal return of the constructor.
AudioFormat placeholderFormat() {
    return *AudioFormat::make(CommonFormat::float32, 1, 1, false);
}

// Writes frame's samples of channel c, as float, to dst. Integer samples scale by a power of
// two (k / 2^(bits-1)), so every value of the file's width maps to an exact float where one exists.
template <typename T, typename Convert>
void convertChannel(const AVFrame* frame, int c, int channels, bool planar, float* dst, Convert convert) {
    const int n = frame->nb_samples;
    // Planar frames have one plane per channel. extended_data reaches all of them, while the
    // frame's fixed data array stops at 8.
    if (planar) {
        const T* src = reinterpret_cast<const T*>(frame->extended_data[c]);
        for (int t = 0; t < n; ++t) dst[t] = convert(src[t]);
    } else {
        // Interleaved frames keep all channels in plane 0: with 2 channels, channel 1 reads slots
        // 1, 3, 5 and so on.
        const T* src = reinterpret_cast<const T*>(frame->extended_data[0]) + c;
        for (int t = 0; t < n; ++t) dst[t] = convert(src[std::size_t(t) * channels]);
    }
}

// Channel c of the frame goes to planes + c * stride.
void convertFrame(const AVFrame* frame, int channels, float* planes, std::size_t stride) {
    const auto format = AVSampleFormat(frame->format);
    const bool planar = av_sample_fmt_is_planar(format);
    for (int c = 0; c < channels; ++c) {
        float* out = planes + std::size_t(c) * stride;
        switch (av_get_packed_sample_fmt(format)) {
        // Unsigned 8-bit audio has its zero at 128: 0 becomes -1, 128 becomes 0 and 255 becomes
        // 0.9921875.
        case AV_SAMPLE_FMT_U8:
            convertChannel<std::uint8_t>(frame, c, channels, planar, out,
                                         [](std::uint8_t v) { return float(int(v) - 128) * (1.0f / 128.0f); });
            break;
        case AV_SAMPLE_FMT_S16:
            convertChannel<std::int16_t>(frame, c, channels, planar, out,
                                         [](std::int16_t v) { return float(v) * (1.0f / 32768.0f); });
            break;
        // A float has 24 significant bits, so wider values round: 2147483647 becomes 2^31 and
        // comes out as exactly 1.0. A 24-bit sample held in the upper bits stays exact.
        case AV_SAMPLE_FMT_S32:
            convertChannel<std::int32_t>(frame, c, channels, planar, out,
                                         [](std::int32_t v) { return float(v) * (1.0f / 2147483648.0f); });
            break;
        case AV_SAMPLE_FMT_S64:
            convertChannel<std::int64_t>(frame, c, channels, planar, out,
                                         [](std::int64_t v) { return float(v) * (1.0f / 9223372036854775808.0f); });
            break;
        // Floating-point samples are not clipped; values beyond ±1 are kept.
        case AV_SAMPLE_FMT_FLT:
            convertChannel<float>(frame, c, channels, planar, out, [](float v) { return v; });
            break;
        case AV_SAMPLE_FMT_DBL:
            convertChannel<double>(frame, c, channels, planar, out, [](double v) { return float(v); });
            break;
        default:
            throw AudioError(std::string("unsupported decoded sample format ") +
                             (av_get_sample_fmt_name(format) ? av_get_sample_fmt_name(format) : "?"));
        }
    }
}

// A zeroed block of count floats, mapped in before its first touch.
std::vector<float> freshBlock(std::size_t count) {
    std::vector<float> block;
    // reserve obtains the memory without writing to it, so the pages can be prepared first. The
    // resize then zeroes within that capacity and does not reallocate.
    block.reserve(count);
    vora::prepareLargeBlock(block.data(), count * sizeof(float));
    block.resize(count);
    return block;
}

}  // namespace

// Leaves length_ alone: the caller adds to it once the samples are written. Growing by half plus
// 4096 keeps copies rare: from stride 4096 with 3456 frames held, a request for 1152 gives a
// stride of 10240. channelCount_ must be set beforehand, and a later call may invalidate the
// returned pointer.
float* AudioFileReader::grow(std::size_t count) {
    if (length_ + count > stride_) {
        const std::size_t wanted = std::max<std::size_t>(length_ + count, stride_ + stride_ / 2 + 4096);
        std::vector<float> larger = freshBlock(channelCount_ * wanted);
        // Nothing to copy before the first samples (the old block may have no storage at all).
        if (length_ > 0)
            for (std::size_t c = 0; c < channelCount_; ++c)
                std::memcpy(larger.data() + c * wanted, samples_.data() + c * stride_, length_ * sizeof(float));
        samples_ = std::move(larger);
        stride_ = wanted;
    }
    return samples_.data() + length_;
}

// Channel 0 is already in place; the others slide down in ascending order, so none overwrites a
// channel still to be moved. With stride 10240 and length 9216, channel 1 moves from 10240 to
// 9216, overlapping itself, hence memmove.
void AudioFileReader::compact() {
    if (stride_ != length_)
        for (std::size_t c = 1; c < channelCount_; ++c)
            std::memmove(samples_.data() + c * length_, samples_.data() + c * stride_, length_ * sizeof(float));
    samples_.resize(channelCount_ * length_);
    stride_ = length_;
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
    // Released before rc is examined, because the throw would otherwise leak the options.
    av_dict_free(&options);
    if (rc < 0) throw AudioError(detail::ffmpegFailure("cannot open '" + shown + "'", rc));
    // From here on the input is owned, so every later throw or return closes the file.
    std::unique_ptr<AVFormatContext, InputCloser> input(rawInput);

    if ((rc = avformat_find_stream_info(input.get(), nullptr)) < 0)
        throw AudioError(detail::ffmpegFailure("cannot read '" + shown + "'", rc));
    int streamIndex = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // The search passes over audio streams without channels; such a stream still counts here.
    for (unsigned i = 0; streamIndex < 0 && i < input->nb_streams; ++i)
        if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) streamIndex = int(i);
    // If the loop found nothing either, streamIndex still holds the search's negative error code,
    // which supplies the message.
    if (streamIndex < 0) throw AudioError(detail::ffmpegFailure("no audio in '" + shown + "'", streamIndex));
    AVStream* stream = input->streams[streamIndex];
    // Without interleaving, the packet and frame sizes describe one channel, so they stay at 4
    // bytes whatever the channel count.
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
    // The stream's parameters have to be in the context before the codec opens, since many codecs
    // need the setup data they carry.
    if ((rc = avcodec_parameters_to_context(decoder.get(), stream->codecpar)) < 0 ||
        (rc = avcodec_open2(decoder.get(), codec, nullptr)) < 0)
        throw AudioError(detail::ffmpegFailure("cannot decode '" + shown + "'", rc));

    int channels = stream->codecpar->ch_layout.nb_channels;
    int rate = stream->codecpar->sample_rate;
    bool haveFrame = false;
    // Set before the reservation below, because grow multiplies by it.
    channelCount_ = std::size_t(std::max(channels, 0));
    // Room for the declared duration and a little more, so that a decoded file rarely moves.
    // Room is zeroed up front, so a duration guessed from the bit rate, or one out of proportion
    // to the file's size (a damaged or hostile header), only sets where growing starts.
    if (stream->duration > 0 && rate > 0 && channels > 0) {
        // Ten seconds at 44100 Hz ask for 441000 * 1.01 + 4096 = 449506 frames.
        const double seconds = double(stream->duration) * av_q2d(stream->time_base);
        double frames = seconds * rate * 1.01 + 4096;
        if (input->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) frames = std::min(frames, 1048576.0);
        const std::int64_t fileBytes = input->pb ? avio_size(input->pb) : -1;
        // Caps the reservation at 32 samples per byte of file: a stereo file of 1000000 bytes
        // reserves at most 16004096 frames per channel.
        if (fileBytes > 0) frames = std::min(frames, 32.0 * double(fileBytes) / channels + 4096);
        // A figure outside this range reserves nothing, and grow starts from the first decoded
        // frame instead.
        if (frames > 0 && frames < 1e10) grow(std::size_t(frames));
    }

    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    if (!packet || !frame) throw AudioError(detail::ffmpegFailure("cannot decode '" + shown + "'", AVERROR(ENOMEM)));

    // Takes every frame the decoder has ready. EAGAIN means it wants another packet, EOF that it
    // has been flushed; both end the call normally.
    auto drain = [&]() {
        for (;;) {
            int r = avcodec_receive_frame(decoder.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            if (r < 0) throw AudioError(detail::ffmpegFailure("cannot decode '" + shown + "'", r));
            const int frameChannels = frame->ch_layout.nb_channels;
            // The first decoded frame overrules what the container declared; later frames must
            // agree with it.
            if (!haveFrame) {
                haveFrame = true;
                if (frameChannels != channels) {
                    channels = frameChannels;
                    channelCount_ = std::size_t(channels);
                    // The reserved block was sized for the declared channel count. Nothing has
                    // been stored yet, so it can be dropped, and a stride of 0 makes the next grow
                    // allocate anew.
                    samples_ = {};
                    stride_ = 0;
                }
                rate = frame->sample_rate;
            } else if (frameChannels != channels || frame->sample_rate != rate) {
                av_frame_unref(frame.get());
                throw AudioError("cannot decode '" + shown + "': the channel count or sample rate changes part way");
            }
            if (frame->nb_samples > 0) {
                // grow may replace both the block and the stride, so the next line reads them
                // afresh. length_ moves only after the conversion, which writes at the old end.
                grow(std::size_t(frame->nb_samples));
                convertFrame(frame.get(), channels, samples_.data() + length_, stride_);
                length_ += std::size_t(frame->nb_samples);
            }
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
            // Emptying the decoder after each packet leaves it able to accept the next one.
            drain();
        } else {
            av_packet_unref(packet.get());
        }
    }
    // A null packet marks the end of the stream and releases frames held back by codec delay or
    // frame threads; without it the tail would be lost.
    avcodec_send_packet(decoder.get(), nullptr);
    drain();

    // Uses the rate and channel count of the decoded frames, or the declared ones if no frame
    // came.
    setProcessingFormat(rate, channels);
    compact();
}

void AudioFileReader::read(PCMBuffer& buffer) {
    const AudioFormat& f = buffer.format();
    if (f.channelCount() != processingFormat_.channelCount() || f.sampleRate() != processingFormat_.sampleRate())
        throw AudioError("cannot read into a buffer of another rate or channel count");
    // position_ never passes length_, so the subtraction cannot wrap. With 10000 frames and a
    // capacity of 4096, successive reads give 4096, 4096, 1808 and then 0.
    const std::uint64_t frames = std::min<std::uint64_t>(buffer.frameCapacity(), length_ - position_);
    // The block is offered only when this read would deliver the whole file. If adoptSamples
    // declines, the copy below runs and needs samples_ intact. After a handover position_ equals
    // length_, so later reads copy nothing from the emptied block.
    if (position_ == 0 && frames == length_ && buffer.frameCapacity() == length_ && buffer.adoptSamples(std::move(samples_))) {
        samples_ = {};
    } else {
        float* const* data = buffer.floatChannelData();
        if (data && frames > 0)
            for (std::size_t c = 0; c < channelCount_; ++c)
                std::memcpy(data[c], samples_.data() + c * length_ + position_, std::size_t(frames) * sizeof(float));
    }
    buffer.setFrameLength(std::uint32_t(frames));
    position_ += frames;
}

}  // namespace vora::audio
