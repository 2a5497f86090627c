// The FFmpeg-backed audio file services: formats, reading, writing, and what independent tools
// make of the files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "platform/audio/audio_error.h"
#include "platform/audio/audio_file_reader.h"
#include "platform/audio/audio_file_writer.h"
#include "platform/audio/audio_format.h"
#include "platform/audio/pcm_buffer.h"
#include "support/audio_fixtures.h"
#include "support/temp_folder.h"

namespace vora::audio {
namespace {

using ScratchFolder = vora::test::TempFolder;

// Samples are stored channel after channel: sample t of channel c is at c * frames() + t. With 2
// channels of 10 frames, channel 1 starts at index 10. frames() gives 0 for a signal without
// channels, which avoids a division by zero.
struct Signal {
    std::vector<float> channelMajor;
    std::uint32_t channels = 0;
    double rate = 0;
    std::size_t frames() const { return channels ? channelMajor.size() / channels : 0; }
};

// The result of make is dereferenced unchecked, so callers must pass a rate and channel count that
// AudioFormat accepts.
AudioFormat floatFormat(double rate, std::uint32_t channels) {
    return *AudioFormat::make(CommonFormat::float32, rate, channels, false);
}

// Writes the whole signal with a single write() call and then finishes the file. AudioError passes
// through to the caller, which the test with a folder in the way relies on. ASSERT_TRUE leaves
// only this helper, not the test that called it.
void writeSignal(const std::filesystem::path& path, const AudioSettings& settings, const Signal& signal) {
    auto buffer = PCMBuffer::make(floatFormat(signal.rate, signal.channels), signal.frames());
    ASSERT_TRUE(buffer);
    // A new buffer has frame length 0 whatever its capacity, so the length must be raised before
    // the samples count as content.
    buffer->setFrameLength(std::uint32_t(signal.frames()));
    for (std::uint32_t c = 0; c < signal.channels; ++c)
        std::copy_n(signal.channelMajor.begin() + std::ptrdiff_t(c * signal.frames()), signal.frames(),
                    buffer->floatChannelData()[c]);
    AudioFileWriter writer(path, settings, CommonFormat::float32, false);
    writer.write(*buffer);
    writer.finish();
}

// Reads the whole file in one call into a buffer as large as the reported length, then keeps only
// the frames that the read delivered. A missing buffer is reported with EXPECT because ASSERT
// cannot be used in a function that returns a value; the caller then gets the rate and channels
// with no samples.
Signal readSignal(const std::filesystem::path& path) {
    AudioFileReader reader(path);
    Signal signal;
    signal.channels = reader.processingFormat().channelCount();
    signal.rate = reader.processingFormat().sampleRate();
    auto buffer = PCMBuffer::make(reader.processingFormat(), reader.length());
    EXPECT_TRUE(buffer);
    if (!buffer) return signal;
    reader.read(*buffer);
    for (std::uint32_t c = 0; c < signal.channels; ++c)
        signal.channelMajor.insert(signal.channelMajor.end(), buffer->floatChannelData()[c],
                                   buffer->floatChannelData()[c] + buffer->frameLength());
    return signal;
}

// Describes packed, interleaved PCM and takes the settings from the resulting format. The byte
// sizes have to agree with width and channels: 24 bits in stereo make 24 / 8 * 2 = 6 bytes per
// frame, and one frame is one packet. A refused description fails the test and yields default
// settings.
AudioSettings pcmSettings(std::uint32_t bits, bool isFloat, double rate, std::uint32_t channels) {
    StreamDescription d;
    d.sampleRate = rate;
    d.formatID = kFormatLinearPCM;
    d.formatFlags = (isFloat ? kLinearPCMFlagIsFloat : kLinearPCMFlagIsSignedInteger) | kLinearPCMFlagIsPacked;
    d.bytesPerPacket = d.bytesPerFrame = bits / 8 * channels;
    d.framesPerPacket = 1;
    d.channelsPerFrame = channels;
    d.bitsPerChannel = bits;
    auto format = AudioFormat::make(d);
    EXPECT_TRUE(format);
    return format ? format->settings() : AudioSettings{};
}

// Leaves the flags and byte sizes at their defaults, since a compressed stream has no fixed frame
// size in bytes. The AAC callers pass 0 bits, the lossless ones 16. bitRate is added after the
// format was made, so the format check never sees it and an odd value first meets the writer.
AudioSettings compressedSettings(std::uint32_t formatID, double rate, std::uint32_t channels, std::uint32_t bits,
                                 std::optional<std::int64_t> bitRate = std::nullopt) {
    StreamDescription d;
    d.sampleRate = rate;
    d.formatID = formatID;
    d.channelsPerFrame = channels;
    d.bitsPerChannel = bits;
    auto format = AudioFormat::make(d);
    EXPECT_TRUE(format);
    AudioSettings s = format ? format->settings() : AudioSettings{};
    s.bitRate = bitRate;
    return s;
}

// Values k / 2^(bits-1) with k spread over the whole range, the extremes included.
Signal exactSignal(int bits, std::uint32_t channels, double rate, std::size_t frames) {
    Signal s{{}, channels, rate};
    // One more than the largest positive code: 32768 for 16 bits, 8388608 for 24. Dividing an
    // integer code by it gives the sample value.
    const double scale = std::ldexp(1.0, bits - 1);
    const auto raw = vora::test::randomInt16(frames * channels, 7u + std::uint32_t(bits));
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Spread 16 random bits over the width; low bits too, so truncation would show.
        const double k = std::floor(double(raw[i]) * scale / 32768.0) + double(i % 3);
        // The added 0 to 2 can push a large code over the top, so it is capped at scale - 1. At 16
        // bits a raw 32767 plus 2 would be 32769 and is capped to 32767. At 24 bits a raw 1
        // becomes 256, 257 or 258.
        s.channelMajor.push_back(float(std::min(k, scale - 1) / scale));
    }
    // Puts both extremes into the first two samples of channel 0, so the signal needs at least two
    // samples. At 32 bits the upper one rounds to 1.0f, because a float cannot hold 31 significant
    // bits; it saturates to the top code when written and still reads back as 1.0f.
    s.channelMajor[0] = -1.0f;
    s.channelMajor[1] = float((scale - 1) / scale);
    return s;
}

TEST(AudioFormatChecks, RefusalsFollowTheDocumentedLimits) {
    EXPECT_TRUE(AudioFormat::make(CommonFormat::int16, 44100, 2, true));
    EXPECT_TRUE(AudioFormat::make(CommonFormat::float32, 1, 40000, false)) << "non-interleaved frames are one sample";
    // The interleaved frame with 40000 channels takes 40000 * 2 = 80000 bytes and is refused,
    // while the non-interleaved one above passes with the same channel count. 4294967296 is 2^32,
    // which a 32-bit int cannot hold.
    struct Case {
        const char* what;
        CommonFormat format;
        double rate;
        std::uint32_t channels;
        bool interleaved;
    } refused[] = {
        {"zero channels", CommonFormat::float32, 44100, 0, false},
        {"zero rate", CommonFormat::float32, 0, 2, false},
        {"fractional rate", CommonFormat::float32, 44100.5, 2, false},
        {"rate beyond int", CommonFormat::int16, 4294967296.0, 2, true},
        {"NaN rate", CommonFormat::int16, std::nan(""), 2, true},
        {"frame over 65535 bytes", CommonFormat::int16, 44100, 40000, true},
        {"no common format", CommonFormat::otherFormat, 44100, 2, true},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(AudioFormat::make(c.format, c.rate, c.channels, c.interleaved)) << c.what;
}

TEST(AudioFormatChecks, StreamDescriptionsOfLinearPCMAndCodecs) {
    // A frame is 2 channels of 3 bytes, so both packet and frame size are 6.
    StreamDescription pcm24{44100, kFormatLinearPCM, 12, 6, 1, 6, 2, 24, 0};
    auto format = AudioFormat::make(pcm24);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->settings().bitsPerChannel, 24u);
    EXPECT_FALSE(format->settings().isFloat);
    // A 24-bit format is valid although no common format describes it. The reverse fails: asking
    // make for otherFormat gives nothing, as the test above shows.
    EXPECT_EQ(format->commonFormat(), CommonFormat::otherFormat);

    // Every broken description starts again from pcm24 and changes a single field, so each refusal
    // has one cause. Here 5 bytes per frame contradict the 6 that two 24-bit samples need.
    auto broken = pcm24;
    broken.bytesPerFrame = 5;
    EXPECT_FALSE(AudioFormat::make(broken)) << "sizes disagree";
    broken = pcm24;
    broken.formatFlags = kLinearPCMFlagIsSignedInteger;
    EXPECT_FALSE(AudioFormat::make(broken)) << "not packed";
    broken = pcm24;
    broken.bitsPerChannel = 20;
    EXPECT_FALSE(AudioFormat::make(broken)) << "unsupported width";

    // Each codec appears with an accepted description and at least one that breaks a limit on rate
    // or channels; 9 channels is one more than FLAC and Apple Lossless can carry. MP3 is refused
    // here even though such files can be read, as FilesFromOtherTools shows.
    struct Case {
        std::uint32_t formatID;
        double rate;
        std::uint32_t channels;
        std::uint32_t bits;
        bool accepted;
    } cases[] = {
        {kFormatAAC, 44100, 2, 0, true},     {kFormatAAC, 1000, 2, 0, false},
        {kFormatAppleLossless, 22050, 1, 16, true}, {kFormatAppleLossless, 44100, 9, 16, false},
        {kFormatFLAC, 48000, 2, 16, true},   {kFormatFLAC, 700001, 2, 16, false},
        {kFormatFLAC, 44100, 9, 16, false},  {fourCC("mp3 "), 44100, 2, 0, false},
    };
    for (const auto& c : cases) {
        StreamDescription d;
        d.sampleRate = c.rate;
        d.formatID = c.formatID;
        d.channelsPerFrame = c.channels;
        d.bitsPerChannel = c.bits;
        // The codec is printed in hex, and the stream is set back to decimal so that the numbers
        // after it stay readable.
        EXPECT_EQ(bool(AudioFormat::make(d)), c.accepted) << std::hex << c.formatID << std::dec << " " << c.rate << " Hz "
                                                          << c.channels << " ch";
    }
}

TEST(PCMBuffers, ChannelsSitOneAfterAnotherAndCapacityIsBounded) {
    auto buffer = PCMBuffer::make(floatFormat(8000, 3), 5);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->frameLength(), 0u);
    // A length above the capacity is cut to the capacity without an error: 9 becomes 5.
    buffer->setFrameLength(9);
    EXPECT_EQ(buffer->frameLength(), 5u);
    // Channels are one capacity apart, so channel 2 begins 2 * 5 = 10 floats after channel 0. Code
    // that walks the channels must use this distance and not the current frame length.
    EXPECT_EQ(buffer->floatChannelData()[2] - buffer->floatChannelData()[0], 10);
    // 2^32 frames is one more than a 32-bit frame count can express. The next two refusals show
    // that a buffer holds only float32 samples, and only in the non-interleaved layout.
    EXPECT_FALSE(PCMBuffer::make(floatFormat(8000, 1), 4294967296ull));
    EXPECT_FALSE(PCMBuffer::make(*AudioFormat::make(CommonFormat::int16, 8000, 1, false), 4));
    EXPECT_FALSE(PCMBuffer::make(*AudioFormat::make(CommonFormat::float32, 8000, 2, true), 4));
    EXPECT_TRUE(PCMBuffer::make(floatFormat(8000, 2), 0)) << "an empty buffer is a valid buffer";
}

// Linear PCM written and read back equals the input for every value the width represents;
// ffprobe sees the codec we meant.
TEST(AudioFileRoundTrips, LinearPCMIsExactAtEveryWidth) {
    ScratchFolder folder;
    struct Case {
        std::uint32_t bits;
        bool isFloat;
        const char* extension;
        const char* codec;
    } cases[] = {
        {16, false, "wav", "pcm_s16le"}, {24, false, "wav", "pcm_s24le"}, {32, false, "wave", "pcm_s32le"},
        {32, true, "wav", "pcm_f32le"},  {16, false, "caf", "pcm_s16le"}, {24, false, "caf", "pcm_s24le"},
    };
    // paths and inputs grow in step with cases, so index i means the same file in all three when
    // the outside tools are consulted after the loop.
    std::vector<std::filesystem::path> paths;
    std::vector<Signal> inputs;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + (c.isFloat ? " float " : " int ") + c.extension);
        // A float has 24 significant bits, so the float file is fed 24-bit values, which it must
        // keep exactly. The integer files get values of their own width.
        Signal input = c.isFloat ? exactSignal(24, 2, 22050, 2205) : exactSignal(int(c.bits), 2, 22050, 2205);
        if (c.isFloat) input.channelMajor[5] = 1.0e-30f;  // only float keeps tiny values
        const auto path = folder / (std::to_string(c.bits) + (c.isFloat ? "f." : "i.") + c.extension);
        writeSignal(path, pcmSettings(c.bits, c.isFloat, 22050, 2), input);
        const Signal output = readSignal(path);
        EXPECT_EQ(output.channels, 2u);
        EXPECT_EQ(output.rate, 22050);
        EXPECT_EQ(output.channelMajor, input.channelMajor);
        paths.push_back(path);
        inputs.push_back(input);
    }
    // The round trip alone would also pass if reader and writer shared the same mistake. ffprobe
    // and the ffmpeg program judge the files independently, and each is asked once for the whole
    // list.
    const auto probes = vora::test::probeAudioStreams(paths);
    const auto decoded = vora::test::decodeWithFFmpeg(paths);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i].filename().string());
        // A file that could not be probed has no such key, and at() would throw. The fallback text
        // turns this into an ordinary mismatch, so the remaining files are still checked.
        EXPECT_EQ(probes[i].count("codec_name") ? probes[i].at("codec_name") : "refused", cases[i].codec);
        EXPECT_EQ(probes[i].count("sample_rate") ? probes[i].at("sample_rate") : "", "22050");
        EXPECT_EQ(probes[i].count("channels") ? probes[i].at("channels") : "", "2");
        EXPECT_EQ(decoded[i], vora::test::interleave(inputs[i].channelMajor, 2)) << "the ffmpeg program decodes the same samples";
    }
}

TEST(AudioFileRoundTrips, IntegerWidthsRoundToNearestAndSaturate) {
    ScratchFolder folder;
    // 1/65536 lies halfway between two 16-bit steps: ties go to even (0); 3/65536 goes to 2/32768.
    const Signal input{{1.0f / 65536, 3.0f / 65536, 1.0f, -1.0f, 1.5f, -2.0f, 0.7f / 32768, -0.7f / 32768}, 1, 8000};
    const auto path = folder / "round.wav";
    writeSignal(path, pcmSettings(16, false, 8000, 1), input);
    // 1.0 would be code 32768, one past the top, so it saturates to 32767 / 32768 just like 1.5.
    // -1.0 is code -32768 and is exact. 0.7 of a step rounds to a whole one, with either sign.
    const std::vector<float> expected{0, 2.0f / 32768, 32767.0f / 32768, -1, 32767.0f / 32768, -1, 1.0f / 32768,
                                      -1.0f / 32768};
    EXPECT_EQ(readSignal(path).channelMajor, expected);

    // With 24 bits the former ties are whole codes, since 1/65536 is 128 steps and 3/65536 is 384.
    // Only the saturated values and the two of 179.2 steps still change.
    const auto path24 = folder / "round24.wav";
    writeSignal(path24, pcmSettings(24, false, 8000, 1), input);
    // 0.7 / 32768 is 179.2 steps of 2^-23.
    const std::vector<float> expected24{float(128.0 / 8388608), float(384.0 / 8388608), float(8388607.0 / 8388608), -1,
                                        float(8388607.0 / 8388608), -1, float(179.0 / 8388608), float(-179.0 / 8388608)};
    EXPECT_EQ(readSignal(path24).channelMajor, expected24);
}

// Every integer sample, whatever the layout and wherever it falls in a run of samples, is the
// plain definition: round(x * 2^(bits-1)) to nearest with ties to even, saturated, NaN as 0.
// The samples are read back as integers by ffmpeg, since floats cannot hold 32-bit values.
TEST(AudioFileRoundTrips, IntegerSamplesFollowTheDefinitionInEveryLayout) {
    ScratchFolder folder;
    const float inf = std::numeric_limits<float>::infinity();
    // Some values are ties at one width only. 0.99999994f is 1 - 2^-24, which is 8388607.5 steps
    // at 24 bits: it rounds up to 8388608 and must then saturate to 8388607. 0.5 + 2^-24 is
    // 4194304.5 steps there and goes down to the even 4194304. NaN and the infinities test the
    // handling around the rounding itself.
    const std::vector<float> special{1.0f / 65536, 3.0f / 65536, 1.0f, -1.0f, 1.5f, -2.0f, std::nanf(""), inf, -inf,
                                     0.99999994f, -0.99999994f, 1.0f / 16777216, 1e-30f, 0.5f + 1.0f / 16777216};
    for (int bits : {16, 24, 32}) {
        const double scale = std::ldexp(1.0, bits - 1);
        for (std::uint32_t channels : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(channels) + " channels");
            // 23 frames: a run of eight-sample groups and a ragged end in every channel.
            Signal input{{}, channels, 8000};
            const auto noise = vora::test::randomInt16(23 * channels, std::uint32_t(bits) + channels);
            // Special values take every channels-th index, with noise between them. In mono they
            // fill the first 14 samples; in stereo they sit at 0, 2, 4 and so on, so the twelfth
            // is the last frame of channel 0 and the next falls in channel 1. This moves them to
            // different places in the runs. Dividing the noise by 30000 lets it reach about 1.09,
            // so ordinary samples saturate too.
            for (std::size_t i = 0; i < 23 * channels; ++i)
                input.channelMajor.push_back(i < special.size() * channels && i % channels == 0
                                                 ? special[i / channels]
                                                 : float(noise[i]) / 30000.0f + float(i % 5) * 1e-7f);
            const auto path = folder / ("i" + std::to_string(bits) + "-" + std::to_string(channels) + ".wav");
            writeSignal(path, pcmSettings(std::uint32_t(bits), false, 8000, channels), input);
            int status = -1;
            // Asks ffmpeg for headerless samples of the file's own width on standard output, so
            // the byte count must be exactly samples times width and no conversion hides a wrong
            // code.
            const std::string raw = vora::test::runCommand(
                "ffmpeg -v error -nostdin -i " + vora::test::shellQuoted(path.string()) + " -f s" +
                    std::to_string(bits) + "le -",
                &status);
            ASSERT_EQ(status, 0);
            const std::size_t width = std::size_t(bits) / 8;
            ASSERT_EQ(raw.size(), input.channelMajor.size() * width);
            for (std::size_t t = 0; t < input.frames(); ++t)
                for (std::uint32_t c = 0; c < channels; ++c) {
                    // The input is channel after channel while the raw bytes are interleaved, so
                    // frame t of channel c has index c * 23 + t here and t * channels + c in raw.
                    const float x = input.channelMajor[c * input.frames() + t];
                    // NaN has to be caught first, because clamp would pass it on. Multiplying a
                    // float by a power of two is exact in double, so nearbyint sees the true value
                    // and, in the default rounding mode, sends ties to even. Infinities end at the
                    // two limits.
                    const double expected =
                        std::isnan(x) ? 0.0 : std::clamp(std::nearbyint(double(x) * scale), -scale, scale - 1);
                    // Starts from zero because only 2 or 3 bytes may be copied; they land in the
                    // low bytes on a little-endian machine. The shift up and the signed shift back
                    // extend the sign: the 16-bit code 0xFFFE becomes 0xFFFE0000 and then -2.
                    std::uint32_t bitsRead = 0;
                    std::memcpy(&bitsRead, raw.data() + (t * channels + c) * width, width);
                    bitsRead <<= 32 - bits;  // sign in the top bit
                    const double got = double(std::int32_t(bitsRead) >> (32 - bits));
                    ASSERT_EQ(got, expected) << "frame " << t << " channel " << c << " sample " << x;
                }
        }
    }
}

// Lossless codecs give back the 16-bit quantised input; AAC keeps rate, channels, length
// (within the encoder's priming) and a sine well above the noise.
TEST(AudioFileRoundTrips, CompressedCodecs) {
    ScratchFolder folder;
    // The input already consists of 16-bit codes, so a lossless codec at 16 bits has nothing to
    // round and the output can be compared for equality.
    Signal input = exactSignal(16, 2, 44100, 11025);
    std::vector<std::filesystem::path> paths;
    std::vector<std::string> codecs;
    for (auto [formatID, name, codec] : {std::tuple{kFormatFLAC, "x.flac", "flac"}, {kFormatAppleLossless, "x.m4a", "alac"},
                                         {kFormatAppleLossless, "x.caf", "alac"}}) {
        SCOPED_TRACE(name);
        const auto path = folder / name;
        writeSignal(path, compressedSettings(formatID, 44100, 2, 16), input);
        const Signal output = readSignal(path);
        EXPECT_EQ(output.channels, 2u);
        EXPECT_EQ(output.rate, 44100);
        EXPECT_EQ(output.channelMajor, input.channelMajor);
        paths.push_back(path);
        codecs.push_back(codec);
    }

    // One tone in both channels at two levels (swapped channels would score about 4 dB); the
    // encoder's onset and tail are left out. FFmpeg's own AAC encoder reaches about 19 dB on
    // this stereo signal at 128 kbit/s (36 dB on mono).
    Signal sine{{}, 2, 48000};
    const std::size_t frames = 24000;
    // The outer loop fills one channel at a time, as Signal expects: amplitude 0.5 goes to channel
    // 0 and 0.2 to channel 1.
    for (double amplitude : {0.5, 0.2})
        for (std::size_t t = 0; t < frames; ++t)
            sine.channelMajor.push_back(float(amplitude * std::sin(2 * M_PI * 440.0 * double(t) / 48000)));
    for (const char* name : {"sine.m4a", "sine.mp4"}) {
        SCOPED_TRACE(name);
        const auto path = folder / name;
        writeSignal(path, compressedSettings(kFormatAAC, 48000, 2, 0, 128000), sine);
        const Signal output = readSignal(path);
        EXPECT_EQ(output.channels, 2u);
        EXPECT_EQ(output.rate, 48000);
        // AAC works in blocks of 1024 samples, so the decoded length may differ from the input by
        // up to two blocks.
        EXPECT_NEAR(double(output.frames()), double(frames), 2048.0);
        // The slices below reach up to frames - 2048 in both signals. Output shorter than the
        // input skips them, since its length is already judged above.
        for (std::size_t c = 0; c < 2 && output.frames() >= frames; ++c) {
            // Finds the start of channel c from the signal's own length. The output may be longer
            // than the input, so channel 1 can begin at different indices in the two.
            const auto from = [&](const Signal& s) { return s.channelMajor.begin() + std::ptrdiff_t(c * s.frames()); };
            // Drops 2048 samples at each end, which leaves 24000 - 4096 = 19904 to compare. The
            // limit of 15 dB lies between the 4 dB of swapped channels and the 19 dB the encoder
            // reaches.
            std::vector<float> ref(from(sine) + 2048, from(sine) + std::ptrdiff_t(frames - 2048));
            std::vector<float> got(from(output) + 2048, from(output) + std::ptrdiff_t(frames - 2048));
            EXPECT_GT(vora::test::signalToNoiseDb(ref, got, 0), 15.0) << "channel " << c;
        }
        paths.push_back(path);
        codecs.push_back("aac");
    }
    const auto probes = vora::test::probeAudioStreams(paths);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i].filename().string());
        EXPECT_EQ(probes[i].count("codec_name") ? probes[i].at("codec_name") : "refused", codecs[i]);
        EXPECT_EQ(probes[i].count("channels") ? probes[i].at("channels") : "", "2");
    }
}

TEST(AudioFileRoundTrips, ContainerFollowsTheExtensionWhenItHoldsTheCodec) {
    ScratchFolder folder;
    const Signal input = exactSignal(16, 1, 16000, 1600);
    // The extension is matched without regard to case and counts only if its container suits the
    // codec. PCM named .flac or without an extension becomes WAV, FLAC becomes a FLAC file even
    // under .wav, and AAC under .caf goes into the MP4 family, which ffprobe reports under one
    // joint name.
    struct Case {
        const char* name;
        std::uint32_t formatID;
        const char* formatName;  // ffprobe's
    } cases[] = {
        {"a.WAV", kFormatLinearPCM, "wav"},
        {"b.flac", kFormatLinearPCM, "wav"},
        {"c", kFormatLinearPCM, "wav"},
        {"d.mp3", kFormatFLAC, "flac"},
        {"e.wav", kFormatFLAC, "flac"},
        {"f.txt", kFormatAppleLossless, "mov,mp4,m4a,3gp,3g2,mj2"},
        {"g.CAF", kFormatLinearPCM, "caf"},
        {"h.caf", kFormatAAC, "mov,mp4,m4a,3gp,3g2,mj2"},
    };
    std::vector<std::filesystem::path> paths;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder / c.name;
        writeSignal(path, c.formatID == kFormatLinearPCM ? pcmSettings(16, false, 16000, 1)
                                                         : compressedSettings(c.formatID, 16000, 1, c.formatID == kFormatAAC ? 0 : 16),
                    input);
        // AAC is lossy, so for that file only the container is checked.
        if (c.formatID != kFormatAAC) {
            EXPECT_EQ(readSignal(path).channelMajor, input.channelMajor);
        }
        paths.push_back(path);
    }
    const auto probes = vora::test::probeAudioStreams(paths);
    for (std::size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(probes[i].count("format_name") ? probes[i].at("format_name") : "refused", cases[i].formatName)
            << cases[i].name;
}

// Files made by independent programs read as those programs meant.
TEST(AudioFileReading, FilesFromOtherTools) {
    ScratchFolder folder;
    const std::size_t frames = 4410;
    const auto raw = vora::test::randomInt16(frames * 2, 99);
    vora::test::writeRawInt16(folder / "in.s16", raw);
    std::vector<float> exact(raw.size());
    // Dividing by 32768 is exact in float for each 16-bit value, so the formats that lose nothing
    // can be compared for equality.
    for (std::size_t i = 0; i < raw.size(); ++i) exact[i] = float(raw[i]) / 32768.0f;
    const std::string in = vora::test::shellQuoted((folder / "in.s16").string());
    const std::string ffIn = "ffmpeg -v error -nostdin -y -f s16le -ar 44100 -ac 2 -i " + in + " ";
    struct Case {
        const char* name;
        std::string command;  // makes the file from in.s16 (stereo, 44100 Hz)
        // One step of 8-bit audio is 2 / 256 = 1 / 128, which is the allowance for the u8 file.
        // The other formats can hold 16-bit samples unchanged.
        float tolerance;      // 0: exact
        std::uint32_t channels;
        double rate;
    } cases[] = {
        {"ff.wav", ffIn + "-c:a pcm_s16le", 0, 2, 44100},
        {"ff24.aiff", ffIn + "-c:a pcm_s24be", 0, 2, 44100},
        {"ff64.wav", ffIn + "-c:a pcm_f64le", 0, 2, 44100},
        {"ffu8.wav", ffIn + "-c:a pcm_u8", 1.0f / 128, 2, 44100},
        {"ff.flac", ffIn + "-c:a flac -sample_fmt s32 -bits_per_raw_sample 24", 0, 2, 44100},
        {"sox24.wav", "sox -t raw -e signed-integer -b 16 -r 44100 -c 2 " + in + " -b 24", 0, 2, 44100},
        {"flac.flac", "flac --silent --force --force-raw-format --endian=little --sign=signed --channels=2 --bps=16 "
                      "--sample-rate=44100 " + in + " -o",
         0, 2, 44100},
    };
    std::vector<std::string> commands;
    // The output path is appended last, so each command in the table must end where its tool
    // expects the output name; the flac one therefore ends in -o.
    for (const auto& c : cases) commands.push_back(c.command + " " + vora::test::shellQuoted((folder / c.name).string()));
    const auto statuses = vora::test::runCommands(commands);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto path = folder / c.name;
        ASSERT_EQ(statuses[i], 0) << c.command;
        const Signal output = readSignal(path);
        EXPECT_EQ(output.channels, c.channels);
        EXPECT_EQ(output.rate, c.rate);
        ASSERT_EQ(output.channelMajor.size(), exact.size());
        // The reader delivers channel after channel while in.s16 is interleaved, so the output is
        // reordered before the comparison.
        const auto interleaved = vora::test::interleave(output.channelMajor, 2);
        if (c.tolerance == 0) {
            EXPECT_EQ(interleaved, exact);
        } else {
            for (std::size_t i = 0; i < exact.size(); ++i) ASSERT_NEAR(interleaved[i], exact[i], c.tolerance) << i;
        }
    }

    // Lossy and resampled inputs: our reader and the ffmpeg program agree on what the file holds.
    struct Lossy {
        const char* name;
        std::string command;
    } lossy[] = {
        {"mono22k.mp3", ffIn + "-ac 1 -ar 22050 -c:a libmp3lame -b:a 96k"},
        {"ff.ogg", ffIn + "-c:a libvorbis"},
        {"sox-mono.wav", "sox -t raw -e signed-integer -b 16 -r 44100 -c 2 " + in + " -c 1 -r 22050"},
    };
    commands.clear();
    std::vector<std::filesystem::path> paths;
    for (const auto& c : lossy) {
        paths.push_back(folder / c.name);
        commands.push_back(c.command + " " + vora::test::shellQuoted(paths.back().string()));
    }
    // A missing tool or encoder gives a nonzero status and ends the test here, before files that
    // do not exist are compared.
    ASSERT_EQ(vora::test::runCommands(commands), std::vector<int>(std::size(lossy), 0));
    const auto probes = vora::test::probeAudioStreams(paths);
    const auto references = vora::test::decodeWithFFmpeg(paths);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(lossy[i].name);
        const Signal output = readSignal(paths[i]);
        ASSERT_TRUE(probes[i].count("channels"));
        EXPECT_EQ(std::to_string(output.channels), probes[i].at("channels"));
        EXPECT_EQ(std::to_string(int(output.rate)), probes[i].at("sample_rate"));
        // Two empty results would be equal, so the reference must first be shown to hold samples.
        // The equality below covers length as well as values: whatever ffmpeg leaves out at the
        // start or end of the MP3 and Ogg files, the reader has to leave out too.
        EXPECT_FALSE(references[i].empty());
        EXPECT_EQ(vora::test::interleave(output.channelMajor, output.channels), references[i]);
    }
}

TEST(AudioFileReading, ReadsInPiecesUpToTheEnd) {
    ScratchFolder folder;
    const Signal input = exactSignal(16, 2, 8000, 10);
    writeSignal(folder / "p.wav", pcmSettings(16, false, 8000, 2), input);
    AudioFileReader reader(folder / "p.wav");
    EXPECT_EQ(reader.length(), 10u);
    auto buffer = PCMBuffer::make(reader.processingFormat(), 4);
    std::vector<std::uint32_t> lengths;
    std::vector<float> second;
    // Ten frames through a buffer of four arrive as 4, 4 and 2. The fourth read starts at the end
    // and must report 0 frames instead of throwing, which lets callers loop until the length is 0.
    for (int i = 0; i < 4; ++i) {
        reader.read(*buffer);
        lengths.push_back(buffer->frameLength());
        second.insert(second.end(), buffer->floatChannelData()[1], buffer->floatChannelData()[1] + buffer->frameLength());
    }
    EXPECT_EQ(lengths, (std::vector<std::uint32_t>{4, 4, 2, 0}));
    // Channel 1 starts at index 10 of the input. Putting its pieces together again shows that no
    // frame is lost or repeated between reads.
    EXPECT_EQ(second, std::vector<float>(input.channelMajor.begin() + 10, input.channelMajor.end()));
    // A buffer whose channel count differs from the file's is refused, even at the end of the
    // file.
    auto other = PCMBuffer::make(floatFormat(8000, 1), 4);
    EXPECT_THROW(reader.read(*other), AudioError);
}

TEST(AudioFileReading, EmptyFileReadsAsNoFrames) {
    ScratchFolder folder;
    // The signal has 2 channels and no samples, so the buffer is made with capacity 0 and the file
    // carries just its format. Rate and channels must survive without any frames.
    writeSignal(folder / "empty.wav", pcmSettings(16, false, 8000, 2), Signal{{}, 2, 8000});
    const Signal output = readSignal(folder / "empty.wav");
    EXPECT_EQ(output.channels, 2u);
    EXPECT_EQ(output.rate, 8000);
    EXPECT_TRUE(output.channelMajor.empty());
}

// Failures carry FFmpeg's words and nothing reaches stderr.
TEST(AudioFileErrors, UnreadableFilesCarryFFmpegsMessage) {
    ScratchFolder folder;
    std::ofstream(folder / "text.wav") << "this is not audio, just some words\n";
    std::ofstream(folder / "video-less.wav");  // empty
    // Makes a short video without sound, so the container opens properly and the failure comes
    // from the search for an audio stream.
    vora::test::runCommand("ffmpeg -v error -nostdin -f lavfi -i color=c=black:s=16x16:d=0.1 -c:v mpeg4 " +
                           vora::test::shellQuoted((folder / "picture.mp4").string()));
    struct Case {
        std::filesystem::path path;
        const char* contains;
    } cases[] = {
        {folder / "missing.wav", "No such file or directory"},
        {folder / "text.wav", "Invalid data found when processing input"},
        {folder / "video-less.wav", "Invalid data found when processing input"},
        {folder / "picture.mp4", "Stream not found"},
        {folder.path(), "cannot"},
        {"http://127.0.0.1:9/x.wav", "No such file or directory"},  // a path, never a URL
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        try {
            // The constructor does the opening, so the failure line after it is reached only if
            // the file was accepted.
            AudioFileReader reader(c.path);
            ADD_FAILURE() << "opened";
        } catch (const AudioError& e) {
            EXPECT_NE(e.description().find(c.contains), std::string::npos) << e.description();
            // The message must also name the file, since FFmpeg's own words do not say which one
            // was meant.
            EXPECT_NE(e.description().find(c.path.string()), std::string::npos) << e.description();
        }
    }
}

TEST(AudioFileErrors, NothingReachesStderr) {
    ScratchFolder folder;
    std::ofstream(folder / "bad.flac") << "fLaC but not really a flac stream at all..............";
    const auto log = folder / "stderr.txt";
    // Flushes first so that text already waiting goes to the real stderr and is not counted in the
    // log.
    fflush(stderr);
    const int saved = dup(2);
    FILE* sink = std::fopen(log.c_str(), "w");
    // Swaps the descriptor itself, so output written by C libraries or directly to descriptor 2 is
    // caught as well. saved keeps the original for the way back.
    dup2(fileno(sink), 2);
    try {
        AudioFileReader reader(folder / "bad.flac");
    } catch (const AudioError&) {
    }
    try {
        // Asks for 1 bit per second. Whether the writer copes or throws does not matter here, only
        // that it stays silent; the AudioError is swallowed so that stderr is restored below.
        AudioFileWriter writer(folder / "x.m4a", compressedSettings(kFormatAAC, 44100, 2, 0, 1), CommonFormat::float32, false);
        auto buffer = PCMBuffer::make(floatFormat(44100, 2), 4096);
        buffer->setFrameLength(4096);
        writer.write(*buffer);
        writer.finish();
    } catch (const AudioError&) {
    }
    // Anything still buffered must reach the log before descriptor 2 points back to the original,
    // and the size is read only after that.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::fclose(sink);
    EXPECT_EQ(std::filesystem::file_size(log), 0u);
}

TEST(AudioFileErrors, WriterRefusals) {
    ScratchFolder folder;
    const auto pcm = pcmSettings(16, false, 8000, 1);
    // The writer takes its samples only as non-interleaved float32, whatever the file's own format
    // is; these two lines break one half of that each.
    EXPECT_THROW(AudioFileWriter(folder / "a.wav", pcm, CommonFormat::int16, false), AudioError);
    EXPECT_THROW(AudioFileWriter(folder / "a.wav", pcm, CommonFormat::float32, true), AudioError);
    auto aac = compressedSettings(kFormatAAC, 44100, 2, 0);
    // Set after the format was made, so the refusal comes from opening the writer.
    aac.bitRate = -5;
    try {
        AudioFileWriter writer(folder / "a.m4a", aac, CommonFormat::float32, false);
        ADD_FAILURE() << "negative bit rate accepted";
    } catch (const AudioError& e) {
        EXPECT_NE(e.description().find("Invalid argument"), std::string::npos) << e.description();
    }
    try {
        AudioFileWriter writer(folder / "no-such-folder" / "a.wav", pcm, CommonFormat::float32, false);
        ADD_FAILURE() << "created in a missing folder";
    } catch (const AudioError& e) {
        EXPECT_NE(e.description().find("No such file or directory"), std::string::npos) << e.description();
    }
    AudioFileWriter writer(folder / "b.wav", pcm, CommonFormat::float32, false);
    auto stereo = PCMBuffer::make(floatFormat(8000, 2), 4);
    EXPECT_THROW(writer.write(*stereo), AudioError);
    // The earlier refused writers used the same folder, so a single entry also shows that they
    // left nothing behind. The refused stereo buffer does not make b.wav appear either.
    EXPECT_TRUE(vora::test::folderEntries(folder.path()).size() == 1 && vora::test::folderEntries(folder.path())[0] != "b.wav")
        << "only a temporary file exists while writing";
}

// The destination only ever holds a complete file.
TEST(AudioFileWriting, DestinationIsReplacedOnlyByACompleteFile) {
    ScratchFolder folder;
    const auto path = folder / "out.wav";
    std::ofstream(path) << "previous contents";
    const Signal input = exactSignal(16, 1, 8000, 800);
    {
        // The inner block ends the writer's life without finish(). Its destructor has to remove
        // the temporary file and leave the old out.wav alone, which the listing and the text check
        // below confirm.
        AudioFileWriter writer(path, pcmSettings(16, false, 8000, 1), CommonFormat::float32, false);
        auto buffer = PCMBuffer::make(floatFormat(8000, 1), 800);
        buffer->setFrameLength(800);
        writer.write(*buffer);
        // abandoned before finish()
    }
    EXPECT_EQ(vora::test::folderEntries(folder.path()), std::vector<std::string>{"out.wav"});
    std::ifstream previous(path);
    std::string text;
    std::getline(previous, text);
    EXPECT_EQ(text, "previous contents");

    writeSignal(path, pcmSettings(16, false, 8000, 1), input);
    // After a successful write the temporary file has taken the destination's name, so again only
    // one entry is left.
    EXPECT_EQ(vora::test::folderEntries(folder.path()), std::vector<std::string>{"out.wav"});
    EXPECT_EQ(readSignal(path).channelMajor, input.channelMajor);

    // A folder in the way: the rename fails, the temporary file goes, the folder stays.
    std::filesystem::create_directory(folder / "dir.wav");
    // The file inside makes the folder non-empty and later shows that its contents were not
    // touched.
    std::ofstream(folder / "dir.wav" / "keep");
    try {
        writeSignal(folder / "dir.wav", pcmSettings(16, false, 8000, 1), input);
        ADD_FAILURE() << "wrote over a folder";
    } catch (const AudioError& e) {
        EXPECT_NE(e.description().find("dir.wav"), std::string::npos) << e.description();
    }
    // out.wav from the earlier write is still there, and no temporary file stands beside it.
    EXPECT_EQ(vora::test::folderEntries(folder.path()), (std::vector<std::string>{"dir.wav", "out.wav"}));
    EXPECT_TRUE(std::filesystem::exists(folder / "dir.wav" / "keep"));
}

}  // namespace
}  // namespace vora::audio
