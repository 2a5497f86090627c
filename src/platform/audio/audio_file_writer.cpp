/*
 * Encodes float buffers into an audio file that appears under its final name only when complete.
 * The constructor selects encoder and container, opens a temporary file beside the destination and
 * writes the header. write converts samples into one reusable encoder frame held in State and
 * sends it each time it is full, so buffer sizes need not match the encoder's. finish must come
 * last: it sends the partly filled frame, flushes the encoder, writes the trailer and renames the
 * temporary file. If the writer is destroyed before that succeeds, State removes the temporary
 * file.
 */
#include "platform/audio/audio_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <emmintrin.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "platform/audio/audio_error.h"
#include "platform/audio/ffmpeg_support.h"

namespace vora::audio {
namespace {

// Tells containerFor which codecs may go into WAVE; a codec that is neither listed here nor AAC or
// ALAC ends up in a FLAC container.
bool isPCM(AVCodecID id) {
    return id == AV_CODEC_ID_PCM_S16LE || id == AV_CODEC_ID_PCM_S24LE || id == AV_CODEC_ID_PCM_S32LE ||
           id == AV_CODEC_ID_PCM_F32LE;
}

// The extension counts only if its container is paired with the codec here; otherwise the codec
// decides and the file name stays as given. PCM for "a.m4a" is written as WAVE, and AAC for
// "a.flac" as "ipod", FFmpeg's name for its M4A muxer.
const char* containerFor(const std::filesystem::path& destination, AVCodecID codec) {
    std::string ext = destination.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    // Passing a negative char to tolower is undefined, so each byte goes through unsigned char.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
    const bool pcm = isPCM(codec);
    const bool mpeg4Codec = codec == AV_CODEC_ID_AAC || codec == AV_CODEC_ID_ALAC;
    if ((ext == "wav" || ext == "wave") && pcm) return "wav";
    if (ext == "caf" && (pcm || codec == AV_CODEC_ID_ALAC)) return "caf";
    if (ext == "m4a" && mpeg4Codec) return "ipod";
    if (ext == "mp4" && mpeg4Codec) return "mp4";
    if (pcm) return "wav";
    if (mpeg4Codec) return "ipod";
    return "flac";
}

// Creates an empty, new file beside destination with the usual permissions (0666 less umask).
std::filesystem::path createTemporaryBeside(const std::filesystem::path& destination) {
    // The same folder means the same file system, which the final rename needs. For "song.wav" the
    // name is ".song.wav.partial-" followed by 16 hex digits.
    std::random_device device;
    std::mt19937_64 random(device());
    const auto folder = destination.parent_path();
    std::string stem = ".";
    stem += destination.filename().string();
    stem += ".partial-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
        auto candidate = folder / (stem + suffix);
        // O_EXCL refuses a name that already exists, so no other file is overwritten. Only that
        // refusal is retried with a new number; other errors, such as a missing folder, are
        // reported at once.
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only the name is reserved here; FFmpeg opens the file again by its path.
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST)
            throw AudioError("cannot create '" + destination.string() + "': " + std::strerror(errno));
    }
    throw AudioError("cannot create '" + destination.string() + "': no free temporary name");
}

// Integer samples: round(x * 2^(bits-1)) to nearest (ties to even), saturated; NaN (never
// handed in by the engine) as 0. Four lanes at a time: x * 2^(bits-1) is exact in float, so
// rounding it in float gives what rounding it in double would.
enum class IntegerKind { int16, int24High, int32 };

template <IntegerKind kind>
inline __m128i integerLanes(__m128 x) {
    constexpr float scale = kind == IntegerKind::int16 ? 32768.0f : kind == IntegerKind::int24High ? 8388608.0f : 2147483648.0f;
    __m128 y = _mm_mul_ps(x, _mm_set1_ps(scale));
    // The comparison yields all ones for ordinary lanes and zeros for NaN, turning NaN into 0. It
    // has to precede the limit below, because _mm_max_ps returns its second operand for NaN and
    // would produce full negative scale.
    y = _mm_and_ps(y, _mm_cmpord_ps(y, y));
    y = _mm_max_ps(y, _mm_set1_ps(-scale));
    if constexpr (kind == IntegerKind::int32) {
        // 2^31 - 1 has no float; the conversion gives 0x80000000 for 2^31, which saturates here.
        const __m128i over = _mm_castps_si128(_mm_cmpge_ps(y, _mm_set1_ps(scale)));
        // For x = 1.0, y is 2^31 and its lane in over is all ones, so the result is 0x7FFFFFFF;
        // other lanes keep the converted value.
        const __m128i v = _mm_cvtps_epi32(y);
        return _mm_or_si128(_mm_andnot_si128(over, v), _mm_and_si128(over, _mm_set1_epi32(0x7FFFFFFF)));
    } else {
        // The top value is exact in float for these two widths: at 16 bits x = 1.0 gives 32768,
        // limited to 32767, while x = -1.0 gives -32768, which fits.
        y = _mm_min_ps(y, _mm_set1_ps(scale - 1.0f));
        const __m128i v = _mm_cvtps_epi32(y);
        if constexpr (kind == IntegerKind::int24High) return _mm_slli_epi32(v, 8);  // top 24 bits of 32
        return v;
    }
}

// n samples of src to dst, contiguous.
template <IntegerKind kind, typename T>
void toIntegers(const float* src, T* dst, int n) {
    int t = 0;
    // Eight samples a round, because two groups of four 32-bit results pack into one register of
    // 16-bit ones. The values are already in range, so the packing changes none of them.
    for (; t + 8 <= n; t += 8) {
        const __m128i a = integerLanes<kind>(_mm_loadu_ps(src + t));
        const __m128i b = integerLanes<kind>(_mm_loadu_ps(src + t + 4));
        if constexpr (sizeof(T) == 2) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + t), _mm_packs_epi32(a, b));
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + t), a);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + t + 4), b);
        }
    }
    // The last samples, at most 7, pass through zero-padded arrays so that nothing beyond n is
    // read or written. For n = 15 the loop above does 8, then this one does 4 and 3. The aligned
    // load and store require the 16-byte alignment.
    for (; t < n; t += 4) {
        alignas(16) float in[4] = {};
        alignas(16) std::int32_t out[4];
        const int m = std::min(4, n - t);
        std::memcpy(in, src + t, std::size_t(m) * sizeof(float));
        _mm_store_si128(reinterpret_cast<__m128i*>(out), integerLanes<kind>(_mm_load_ps(in)));
        for (int i = 0; i < m; ++i) dst[t + i] = T(out[i]);
    }
}

// Channel c of an interleaved frame: every channels-th slot from dst.
template <typename T>
void scatter(const T* src, T* dst, int n, int channels) {
    for (int t = 0; t < n; ++t) dst[std::size_t(t) * std::size_t(channels)] = src[t];
}

}  // namespace

// Owns the FFmpeg objects as raw pointers. It is complete before the writer's constructor body
// runs, so a throw there still reaches this destructor, which copes with members that are still
// null.
struct AudioFileWriter::State {
    std::filesystem::path destination;
    std::filesystem::path temporary;
    AudioSettings settings;
    AVFormatContext* output = nullptr;
    AVCodecContext* encoder = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int frameSize = 0;     // frames per encoder frame
    int pending = 0;       // frames already in frame
    std::int64_t sent = 0; // frames handed to the encoder
    bool sampleBits24 = false;
    bool finished = false;

    ~State() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&encoder);
        if (output) {
            // Freeing the format context does not close the file, so that happens first.
            if (output->pb) avio_closep(&output->pb);
            avformat_free_context(output);
        }
        // Runs after the file is closed. An empty path means construction failed before the file
        // was created. The error is swallowed because a destructor must not throw.
        if (!finished && !temporary.empty()) {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
        }
    }

    std::string action() const { return "cannot write '" + destination.string() + "'"; }

    // Moves every packet the encoder has ready into the file. EAGAIN means the encoder wants more
    // samples, EOF that its flush is complete.
    void drainPackets() {
        for (;;) {
            int rc = avcodec_receive_packet(encoder, packet);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) throw AudioError(detail::ffmpegFailure(action(), rc));
            // Encoder and container may count time in different units: writing the header can
            // change the stream's time base.
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            // The muxer takes over the packet's data and leaves the packet blank, so it can be
            // reused without an unref.
            rc = av_interleaved_write_frame(output, packet);
            if (rc < 0) throw AudioError(detail::ffmpegFailure(action(), rc));
        }
    }

    void sendPending() {
        // Nothing is left over when the total is a multiple of frameSize, and finish then sends no
        // empty frame.
        if (pending == 0) return;
        // Less than frameSize only for the last frame, which finish sends.
        frame->nb_samples = pending;
        // The timestamp is the count of frames sent earlier: 0, 1024, 2048 with an encoder frame
        // of 1024.
        frame->pts = sent;
        int rc = avcodec_send_frame(encoder, frame);
        if (rc < 0) throw AudioError(detail::ffmpegFailure(action(), rc));
        sent += pending;
        pending = 0;
        drainPackets();
    }

    // One channel's converted samples on their way into an interleaved frame.
    std::vector<std::int32_t> scratch;

    template <IntegerKind kind, typename T>
    void toFrame(const float* src, int c, int channels, bool planar, std::size_t at, int count) {
        // Planar and mono data are contiguous, so they are converted straight into the frame.
        // Interleaved channels are first converted into scratch and then spread out: in stereo,
        // channel 1 at frame 100 starts at slot 201.
        if (planar) return toIntegers<kind>(src, reinterpret_cast<T*>(frame->extended_data[c]) + at, count);
        T* dst = reinterpret_cast<T*>(frame->extended_data[0]) + at * std::size_t(channels) + std::size_t(c);
        if (channels == 1) return toIntegers<kind>(src, dst, count);
        T* staged = reinterpret_cast<T*>(scratch.data());
        toIntegers<kind>(src, staged, count);
        scatter(staged, dst, count, channels);
    }

    // Converts frames [from, from + count) of the buffer into the encoder frame at pending.
    void convert(const float* const* source, std::size_t from, int count) {
        const int channels = int(settings.channels);
        const auto format = AVSampleFormat(frame->format);
        const std::size_t at = std::size_t(pending);
        // One 32-bit element per sample is enough for either integer width. count is at most
        // frameSize, so the vector soon stops growing.
        if (scratch.size() < std::size_t(count)) scratch.resize(std::size_t(count));
        for (int c = 0; c < channels; ++c) {
            const float* src = source[c] + from;
            switch (format) {
            // Float encoders get the samples unchanged, including values beyond ±1; only the
            // integer paths saturate.
            case AV_SAMPLE_FMT_FLTP:
                std::memcpy(reinterpret_cast<float*>(frame->extended_data[c]) + at, src, std::size_t(count) * sizeof(float));
                break;
            case AV_SAMPLE_FMT_FLT:
                scatter(src, reinterpret_cast<float*>(frame->extended_data[0]) + at * channels + c, count, channels);
                break;
            case AV_SAMPLE_FMT_S16:
            case AV_SAMPLE_FMT_S16P:
                toFrame<IntegerKind::int16, std::int16_t>(src, c, channels, format == AV_SAMPLE_FMT_S16P, at, count);
                break;
            case AV_SAMPLE_FMT_S32:
            case AV_SAMPLE_FMT_S32P:
                // Both depths use 32-bit slots; a 24-bit sample sits in the upper bits with the
                // low 8 bits zero.
                if (sampleBits24)
                    toFrame<IntegerKind::int24High, std::int32_t>(src, c, channels, format == AV_SAMPLE_FMT_S32P, at, count);
                else
                    toFrame<IntegerKind::int32, std::int32_t>(src, c, channels, format == AV_SAMPLE_FMT_S32P, at, count);
                break;
            default:
                throw AudioError(action() + ": unsupported encoder sample format");
            }
        }
    }
};

AudioFileWriter::AudioFileWriter(const std::filesystem::path& destination, const AudioSettings& settings,
                                 CommonFormat processingFormat, bool interleaved)
    : state_(std::make_unique<State>()) {
    detail::beginFFmpegCalls();
    State& s = *state_;
    // Stored before the first check, because action() puts it into each error message.
    s.destination = destination;
    s.settings = settings;
    if (processingFormat != CommonFormat::float32 || interleaved)
        throw AudioError(s.action() + ": samples must be handed in as float32, not interleaved");
    const auto choice = detail::chooseEncoder(settings);
    // The rate test is negated so that NaN fails it too; the upper bound is the largest int, the
    // type of FFmpeg's sample rate.
    if (!choice.codec || settings.channels == 0 || !(settings.sampleRate >= 1 && settings.sampleRate <= 2147483647.0))
        throw AudioError(s.action() + ": no encoder for these settings");
    if (settings.bitRate && *settings.bitRate <= 0)
        throw AudioError(detail::ffmpegFailure(s.action() + ": bit rate " + std::to_string(*settings.bitRate),
                                               AVERROR(EINVAL)));

    const AVOutputFormat* container = av_guess_format(containerFor(destination, choice.codec->id), nullptr, nullptr);
    if (!container) throw AudioError(detail::ffmpegFailure(s.action(), AVERROR_MUXER_NOT_FOUND));
    int rc = avformat_alloc_output_context2(&s.output, container, nullptr, nullptr);
    if (rc < 0) throw AudioError(detail::ffmpegFailure(s.action(), rc));
    s.stream = avformat_new_stream(s.output, nullptr);
    s.encoder = avcodec_alloc_context3(choice.codec);
    s.frame = av_frame_alloc();
    s.packet = av_packet_alloc();
    if (!s.stream || !s.encoder || !s.frame || !s.packet) throw AudioError(detail::ffmpegFailure(s.action(), AVERROR(ENOMEM)));
    detail::configureEncoder(s.encoder, settings, choice.sampleFormat);
    s.sampleBits24 = settings.bitsPerChannel == 24;
    // Such containers, MP4 for instance, store the codec's setup data once in their header. The
    // encoder has to know before it is opened, and the parameters are copied after opening because
    // that is when this data is produced.
    if (container->flags & AVFMT_GLOBALHEADER) s.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((rc = avcodec_open2(s.encoder, choice.codec, nullptr)) < 0) throw AudioError(detail::ffmpegFailure(s.action(), rc));
    if ((rc = avcodec_parameters_from_context(s.stream->codecpar, s.encoder)) < 0)
        throw AudioError(detail::ffmpegFailure(s.action(), rc));
    s.stream->time_base = s.encoder->time_base;

    // PCM encoders accept any frame length, so 4096 is used; AAC, for example, dictates its own
    // 1024.
    const bool variable = (choice.codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) || s.encoder->frame_size <= 0;
    s.frameSize = variable ? 4096 : s.encoder->frame_size;
    s.frame->format = s.encoder->sample_fmt;
    s.frame->sample_rate = s.encoder->sample_rate;
    // Format, length and channel layout must be set before av_frame_get_buffer, which computes the
    // allocation from them.
    s.frame->nb_samples = s.frameSize;
    if ((rc = av_channel_layout_copy(&s.frame->ch_layout, &s.encoder->ch_layout)) < 0 ||
        (rc = av_frame_get_buffer(s.frame, 0)) < 0)
        throw AudioError(detail::ffmpegFailure(s.action(), rc));

    // Created only after the settings are accepted and the encoder is open, so a refusal up to
    // here leaves no file behind.
    s.temporary = createTemporaryBeside(destination);
    const std::string url = "file:" + s.temporary.string();
    if ((rc = avio_open(&s.output->pb, url.c_str(), AVIO_FLAG_WRITE)) < 0)
        throw AudioError(detail::ffmpegFailure(s.action(), rc));
    AVDictionary* options = nullptr;
    // Past 4 GiB a plain WAVE header cannot hold the sizes; switch to its 64-bit form then.
    if (std::strcmp(container->name, "wav") == 0) av_dict_set(&options, "rf64", "auto", 0);
    rc = avformat_write_header(s.output, &options);
    av_dict_free(&options);
    if (rc < 0) throw AudioError(detail::ffmpegFailure(s.action(), rc));
}

AudioFileWriter::~AudioFileWriter() = default;

// Samples that do not fill a frame wait for the next call. With frameSize 1024 and buffers of 1500
// frames, the first call sends 1024 and keeps 476; the second adds 548, sends again and keeps 952.
void AudioFileWriter::write(const PCMBuffer& buffer) {
    detail::beginFFmpegCalls();
    State& s = *state_;
    if (s.finished) throw AudioError(s.action() + ": the file is already complete");
    if (buffer.format().channelCount() != s.settings.channels || buffer.format().sampleRate() != s.settings.sampleRate)
        throw AudioError(s.action() + ": the buffer's rate or channel count differs from the file's");
    const float* const* source = buffer.floatChannelData();
    const std::size_t frames = buffer.frameLength();
    if (!source && frames > 0) throw AudioError(s.action() + ": the buffer holds no samples");
    std::size_t done = 0;
    while (done < frames) {
        // The encoder may still hold a reference to the samples sent last, so a new frame must not
        // overwrite them. While a frame is partly filled, its buffer is already exclusive to the
        // writer.
        if (s.pending == 0) {
            int rc = av_frame_make_writable(s.frame);
            if (rc < 0) throw AudioError(detail::ffmpegFailure(s.action(), rc));
        }
        const int count = int(std::min<std::size_t>(frames - done, std::size_t(s.frameSize - s.pending)));
        s.convert(source, done, count);
        s.pending += count;
        done += std::size_t(count);
        if (s.pending == s.frameSize) s.sendPending();
    }
}

void AudioFileWriter::finish() {
    detail::beginFFmpegCalls();
    State& s = *state_;
    if (s.finished) throw AudioError(s.action() + ": the file is already complete");
    s.sendPending();
    // A null frame ends the input and makes the encoder release the packets it held back; they
    // must be written before the trailer.
    int rc = avcodec_send_frame(s.encoder, nullptr);
    if (rc < 0) throw AudioError(detail::ffmpegFailure(s.action(), rc));
    s.drainPackets();
    if ((rc = av_write_trailer(s.output)) < 0) throw AudioError(detail::ffmpegFailure(s.action(), rc));
    // Closing flushes buffered bytes and can report a late write error, so it comes before the
    // rename: a file that failed to write does not replace the destination.
    if ((rc = avio_closep(&s.output->pb)) < 0) throw AudioError(detail::ffmpegFailure(s.action(), rc));
    // On POSIX the rename replaces an existing destination in one step, so a reader sees either
    // the old file or the complete new one.
    if (::rename(s.temporary.c_str(), s.destination.c_str()) != 0)
        throw AudioError(s.action() + ": " + std::strerror(errno));
    // Set last, so that a failure in any step above leaves the temporary file for State to remove.
    s.finished = true;
}

}  // namespace vora::audio
