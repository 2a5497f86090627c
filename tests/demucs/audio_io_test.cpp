// Reading and writing audio files through the engine's AudioIO.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

#include "demucs/api/demucs_audio.h"
#include "demucs/api/demucs_error.h"
#include "demucs/io/audio_io.h"
#include "support/audio_fixtures.h"
#include "support/temp_folder.h"

namespace demucs {
namespace {

using vora::test::TempFolder;

// Runs body, which must fail with DemucsError::audioIO whose text is expected (or, when
// containsOnly, contains it).
void expectAudioIOError(const std::function<void()>& body, const std::string& expected, bool containsOnly = false) {
  // ADD_FAILURE records the failure and does not throw, so a body that succeeds skips the handler.
  // An exception of another type leaves this helper and fails the calling test.
  try {
    body();
    ADD_FAILURE() << "no error, expected " << expected;
  } catch (const DemucsError& error) {
    EXPECT_EQ(error.errorCase(), DemucsError::Case::audioIO) << error.printedForm();
    if (containsOnly)
      EXPECT_NE(error.text().find(expected), std::string::npos) << error.text();
    else
      EXPECT_EQ(error.text(), expected);
    EXPECT_EQ(error.description(), "Audio I/O error: " + error.text());
  }
}

// k / 2^(bits-1) for pseudo-random k over the whole range, both extremes included.
std::vector<float> exactValues(int bits, std::size_t count, uint32_t seed) {
  // The number of steps from 0 to full scale: 32768 for 16 bits, 8388608 for 24.
  const double scale = std::ldexp(1.0, bits - 1);
  const auto raw = vora::test::randomInt16(count, seed);
  std::vector<float> values;
  for (std::size_t i = 0; i < count; ++i) {
    // Stretches a 16-bit number over the wider range, then adds 0 to 4 so that the low bits are
    // used too: at 24 bits, raw 100 at i = 3 gives 25600 + 3 = 25603. The cap matters at the top,
    // where 32767 + 4 at 16 bits would pass the largest code.
    const double k = std::min(std::floor(double(raw[i]) * scale / 32768.0) + double(i % 5), scale - 1);
    // Exact for up to 24 bits, since such a k fits in a float's significand and the division is by
    // a power of two. The round-trip tests depend on this to compare without tolerance.
    values.push_back(float(k / scale));
  }
  // Overwrites two fixed places so that both extremes occur whatever the seed; `count` must
  // therefore be at least 2.
  values[0] = -1.0f;
  values[1] = float((scale - 1) / scale);
  return values;
}

// The reference for 16-bit output. NaN is handled first because std::max and std::min would pass
// it through. Rounding is to nearest, ties to even in the default mode, and only the top needs a
// cap: 1.0 gives 32768, which becomes 32767, while -1.0 gives -32768 and stays.
float quantised16(float x) {
  const float clamped = std::isnan(x) ? -1.0f : std::min(std::max(x, -1.0f), 1.0f);
  return float(std::min(std::nearbyint(double(clamped) * 32768.0), 32767.0) / 32768.0);
}

// Matching ignores case but expects no leading dot, so ".m4a" falls back to WAV like an unknown
// extension. The ALAC flag changes the result for m4a, mp4 and caf only. The wav rows cannot be
// told from the fallback, because both give WAV at the requested depth.
TEST(AudioIOFormats, InferFormatFromExtension) {
  const auto wav24 = AudioOutputFormat::wav(WAVBitDepth::int24);
  const auto aac = AudioOutputFormat::aac(96000);
  struct Case {
    const char* extension;
    bool useALAC;
    AudioOutputFormat expected;
  } cases[] = {
      {"wav", false, wav24},  {"WAV", true, wav24},  {"Wave", false, wav24},
      {"m4a", false, aac},    {"MP4", false, aac},   {"m4a", true, AudioOutputFormat::alac()},
      {"mp4", true, AudioOutputFormat::alac()},      {"flac", false, AudioOutputFormat::flac()},
      {"FLAC", true, AudioOutputFormat::flac()},     {"caf", false, wav24},
      {"CAF", true, AudioOutputFormat::alac()},      {"mp3", true, wav24},
      {".wav", false, wav24}, {".m4a", true, wav24}, {"", true, wav24},
      {"aiff", false, wav24},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(AudioIO::inferFormat(c.extension, WAVBitDepth::int24, c.useALAC, 96000) == c.expected)
        << c.extension << (c.useALAC ? " alac" : "");
  EXPECT_TRUE(AudioOutputFormat::defaultFormat() == AudioOutputFormat::wav(WAVBitDepth::int16));
  // A rate other than the one in the table shows that the caller's bit rate is carried into the
  // format.
  EXPECT_EQ(AudioIO::inferFormat("m4a", WAVBitDepth::int16, false, 256000).bitRate(), 256000);
}

// The raw value 0 means float32, not "no depth", and 32 bits alone does not identify a depth
// because int32 and float32 share that width. Other raw values give an empty result.
TEST(AudioIOFormats, BitDepthRawValuesAndWidths) {
  struct Case {
    int64_t raw;
    WAVBitDepth depth;
    int bits;
  } cases[] = {{16, WAVBitDepth::int16, 16}, {24, WAVBitDepth::int24, 24}, {32, WAVBitDepth::int32, 32},
               {0, WAVBitDepth::float32, 32}};
  for (const auto& c : cases) {
    EXPECT_EQ(wavBitDepth(c.raw), c.depth) << c.raw;
    EXPECT_EQ(rawValue(c.depth), c.raw);
    EXPECT_EQ(bitsPerSample(c.depth), c.bits);
  }
  for (int64_t raw : {8, 1, -16, 64, 33}) EXPECT_FALSE(wavBitDepth(raw)) << raw;
}

// Every PCM width gives back exactly the values it represents, at the audio's own rate and
// channel count; ffprobe agrees on codec, rate, channels and length.
TEST(AudioIORoundTrips, LinearPCMAtEveryWidth) {
  TempFolder folder;
  // exactBits is the precision of the generated input, not of the file. The 32-bit and float rows
  // stay at 24 because a float sample has 24 significant bits, so finer values could not be made
  // in the first place.
  struct Case {
    const char* name;
    std::function<void(const DemucsAudio&, const std::filesystem::path&)> write;
    int exactBits;
    const char* codec;
  } cases[] = {
      {"w16.wav", [](auto& a, auto& p) { AudioIO::writeWAV(a, p, 16); }, 16, "pcm_s16le"},
      {"w24.wav", [](auto& a, auto& p) { AudioIO::writeWAV(a, p, 24); }, 24, "pcm_s24le"},
      {"w32.wav", [](auto& a, auto& p) { AudioIO::writeWAV(a, p, 32); }, 24, "pcm_s32le"},
      {"a16.wav", [](auto& a, auto& p) { AudioIO::writeAudio(a, p, AudioOutputFormat::wav(WAVBitDepth::int16)); }, 16,
       "pcm_s16le"},
      {"a24.caf", [](auto& a, auto& p) { AudioIO::writeAudio(a, p, AudioOutputFormat::wav(WAVBitDepth::int24)); }, 24,
       "pcm_s24le"},
      {"a32.wav", [](auto& a, auto& p) { AudioIO::writeAudio(a, p, AudioOutputFormat::wav(WAVBitDepth::int32)); }, 24,
       "pcm_s32le"},
      {"af.wav", [](auto& a, auto& p) { AudioIO::writeAudio(a, p, AudioOutputFormat::wav(WAVBitDepth::float32)); }, 24,
       "pcm_f32le"},
  };
  std::vector<std::filesystem::path> paths;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int64_t channels : {1, 3}) {
      // Three channels with an odd number of frames would expose a writer that assumes stereo or
      // even lengths. The channel count doubles as the seed, so the two inputs differ.
      const DemucsAudio input(exactValues(c.exactBits, std::size_t(channels) * 1103, uint32_t(channels)), channels, 22050);
      const auto path = folder / (std::to_string(channels) + c.name);
      c.write(input, path);
      const DemucsAudio output = AudioIO::loadAudio(path);
      EXPECT_EQ(output.channels(), channels);
      EXPECT_EQ(output.sampleRate(), 22050);
      EXPECT_TRUE(output == input);
      // One path is kept for each case, in table order, which is what lets paths[i] be checked
      // against cases[i] below.
      if (channels == 3) paths.push_back(path);
    }
  }
  const auto probes = vora::test::probeAudioStreams(paths);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i].filename().string());
    // A missing key becomes a readable mismatch instead of an exception from at().
    auto field = [&](const char* key) { return probes[i].count(key) ? probes[i].at(key) : "(missing)"; };
    EXPECT_EQ(field("codec_name"), cases[i].codec);
    EXPECT_EQ(field("sample_rate"), "22050");
    EXPECT_EQ(field("channels"), "3");
  }
}

// 1.5 becomes 1, -2 becomes -1 and NaN becomes -1 in every output format, the float one
// included: the file holds what writing the clamped signal holds.
TEST(AudioIORoundTrips, SamplesAreClampedInEveryFormat) {
  TempFolder folder;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> pattern{1.5f, -2.0f, nan, 0.25f, -0.5f, 1.0f, -1.0f, std::numeric_limits<float>::infinity()};
  const std::vector<float> clampedPattern{1.0f, -1.0f, -1.0f, 0.25f, -0.5f, 1.0f, -1.0f, 1.0f};
  std::vector<float> wild, clamped;
  // 600 patterns of 8 make 4800 samples, or 2400 frames in each channel. As the layout is
  // channel-major, both channels begin at the start of a pattern.
  for (int repeat = 0; repeat < 600; ++repeat)
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      // Only the two in-range values vary, by factors 0, 1/3, 2/3 and 1, and in the same way in
      // both signals. The first factor is 0, which is why the expected first samples hold 0 in
      // places 3 and 4.
      wild.push_back(pattern[i] * (i == 3 || i == 4 ? float(repeat % 4) / 3 : 1.0f));
      clamped.push_back(clampedPattern[i] * (i == 3 || i == 4 ? float(repeat % 4) / 3 : 1.0f));
    }
  const DemucsAudio wildAudio(wild, 2, 44100), clampedAudio(clamped, 2, 44100);
  // Signed integers have no code for +1, so a clamped 1.0 reads back as the largest code over full
  // scale. -1 has a code and comes back exactly.
  const float max16 = 32767.0f / 32768, max24 = 8388607.0f / 8388608;
  struct Case {
    const char* name;
    AudioOutputFormat format;
    std::vector<float> firstSamples;  // what the file holds for the first pattern; empty: lossy
  } cases[] = {
      {"c16.wav", AudioOutputFormat::wav(WAVBitDepth::int16), {max16, -1, -1, 0, 0, max16, -1, max16}},
      {"c24.wav", AudioOutputFormat::wav(WAVBitDepth::int24), {max24, -1, -1, 0, 0, max24, -1, max24}},
      // (2^31 - 1) / 2^31 rounds to 1 as a float.
      {"c32.wav", AudioOutputFormat::wav(WAVBitDepth::int32), {1, -1, -1, 0, 0, 1, -1, 1}},
      {"cf.wav", AudioOutputFormat::wav(WAVBitDepth::float32), {1, -1, -1, 0, 0, 1, -1, 1}},
      {"c.flac", AudioOutputFormat::flac(), {max16, -1, -1, 0, 0, max16, -1, max16}},
      {"c.m4a", AudioOutputFormat::alac(), {max16, -1, -1, 0, 0, max16, -1, max16}},
      {"c-aac.m4a", AudioOutputFormat::aac(128000), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioIO::writeAudio(wildAudio, folder / c.name, c.format);
    AudioIO::writeAudio(clampedAudio, folder / (std::string("ref-") + c.name), c.format);
    const DemucsAudio fromWild = AudioIO::loadAudio(folder / c.name);
    const DemucsAudio fromClamped = AudioIO::loadAudio(folder / (std::string("ref-") + c.name));
    // Comparing two decoded files instead of listing values also covers AAC, whose output cannot
    // be predicted sample by sample.
    EXPECT_TRUE(fromWild == fromClamped);
    // ASSERT stops at the first NaN instead of reporting thousands of samples.
    for (float x : fromWild.channelMajorSamples()) ASSERT_FALSE(std::isnan(x));
    if (!c.firstSamples.empty()) {
      const auto& s = fromWild.channelMajorSamples();
      // The first pattern of channel 0, checked against absolute values: the comparison above
      // would still pass if both files were wrong in the same way.
      EXPECT_EQ(std::vector<float>(s.begin(), s.begin() + 8), c.firstSamples);
    }
  }
}

// The lossless codecs give back the input quantised to 16 bits.
TEST(AudioIORoundTrips, LosslessCodecsKeepTheSixteenBitQuantisedInput) {
  TempFolder folder;
  std::vector<float> samples;
  // A sweep of rising frequency, 5000 frames per channel. Its peak of 0.9 stays clear of clamping,
  // and the added 0 to 6e-6 is smaller than a 16-bit step of about 3.05e-5, so the result depends
  // on rounding alone.
  for (int t = 0; t < 2 * 5000; ++t) samples.push_back(float(0.9 * std::sin(0.0123 * t * t / 100.0) + 1e-6 * (t % 7)));
  const DemucsAudio input(samples, 2, 32000);
  std::vector<float> expected;
  for (float x : samples) expected.push_back(quantised16(x));
  // ALAC appears twice to cover both of its containers.
  for (auto [name, format] : {std::pair{"q.flac", AudioOutputFormat::flac()}, {"q.m4a", AudioOutputFormat::alac()},
                              {"q.caf", AudioOutputFormat::alac()}}) {
    SCOPED_TRACE(name);
    AudioIO::writeAudio(input, folder / name, format);
    const DemucsAudio output = AudioIO::loadAudio(folder / name);
    EXPECT_EQ(output.channels(), 2);
    EXPECT_EQ(output.sampleRate(), 32000);
    EXPECT_EQ(output.channelMajorSamples(), expected);
  }
  // Correct samples alone would not show which lossless codec was used, so ffprobe names it.
  const auto probes = vora::test::probeAudioStreams({folder / "q.flac", folder / "q.m4a", folder / "q.caf"});
  const char* codecs[] = {"flac", "alac", "alac"};
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(probes[i].count("codec_name") ? probes[i].at("codec_name") : "(refused)", codecs[i]);
}

// AAC keeps rate and channels, the length within the encoder's priming, a sine clearly above
// the noise, and the requested bit rate reaches the encoder.
TEST(AudioIORoundTrips, AACAtAChosenBitRate) {
  TempFolder folder;
  const std::size_t frames = 22050;
  std::vector<float> samples;
  // Each channel has its own amplitude so that a swap shows: 0.2 in place of 0.5 leaves an error
  // of 0.3, a ratio of only about 4.4 dB.
  for (double amplitude : {0.5, 0.2})
    for (std::size_t t = 0; t < frames; ++t) samples.push_back(float(amplitude * std::sin(2 * M_PI * 1000.0 * double(t) / 44100)));
  const DemucsAudio input(samples, 2, 44100);
  std::vector<std::filesystem::path> paths;
  for (int64_t bitRate : {64000, 192000}) {
    SCOPED_TRACE(bitRate);
    const auto path = folder / ("aac" + std::to_string(bitRate) + ".m4a");
    AudioIO::writeAudio(input, path, AudioOutputFormat::aac(bitRate));
    const DemucsAudio output = AudioIO::loadAudio(path);
    EXPECT_EQ(output.channels(), 2);
    EXPECT_EQ(output.sampleRate(), 44100);
    // The tolerance equals two AAC frames of 1024 samples, as padding may change the length.
    EXPECT_NEAR(double(output.frameCount()), double(frames), 2048.0);
    // FFmpeg's own AAC encoder is weak at low rates (about 10 dB here at 64 kbit/s); the
    // signal check runs at the higher rate, where swapped or misaligned channels would still fail.
    if (bitRate > 100000 && output.frameCount() >= int64_t(frames))
      for (std::size_t c = 0; c < 2; ++c) {
        // The length test in the condition above matters here: the tolerance allows a shorter
        // output, and these ranges would then run beyond a channel.
        const auto in = samples.begin() + std::ptrdiff_t(c * frames);
        // The decoded channel starts at c times its own frame count, which may be larger than
        // `frames`.
        const auto out = output.channelMajorSamples().begin() + std::ptrdiff_t(c * std::size_t(output.frameCount()));
        // Leaves out 2048 samples at each end, where the codec's start and end distort the signal;
        // 17954 samples per channel remain.
        std::vector<float> ref(in + 2048, in + std::ptrdiff_t(frames - 2048)), got(out + 2048, out + std::ptrdiff_t(frames - 2048));
        EXPECT_GT(vora::test::signalToNoiseDb(ref, got, 0), 15.0) << "channel " << c;
      }
    paths.push_back(path);
  }
  const auto probes = vora::test::probeAudioStreams(paths);
  // Stops here if a rate is missing, since at() below would throw.
  ASSERT_TRUE(probes[0].count("bit_rate") && probes[1].count("bit_rate"));
  EXPECT_EQ(probes[0].at("codec_name"), "aac");
  // Accepts 48000 to 80000, while the next check needs more than 128000. No single rate satisfies
  // both, so an encoder that ignored the request would fail.
  EXPECT_NEAR(std::stod(probes[0].at("bit_rate")), 64000, 16000);
  EXPECT_GT(std::stod(probes[1].at("bit_rate")), 128000);
}

// Files made by other programs: a mono 22050 Hz file stays mono at 22050 Hz.
TEST(AudioIOReading, FilesFromOtherProgramsKeepTheirRateAndChannels) {
  TempFolder folder;
  const auto raw = vora::test::randomInt16(2205, 5);
  vora::test::writeRawInt16(folder / "in.s16", raw);
  const std::string in = vora::test::shellQuoted((folder / "in.s16").string());
  // The raw input has no header, so each command states sample format, rate and channel count
  // itself. These must agree with each other and with the 22050 Hz mono expected below.
  const std::vector<std::string> commands = {
      "sox -t raw -e signed-integer -b 16 -r 22050 -c 1 " + in + " " + vora::test::shellQuoted((folder / "sox.wav").string()),
      "flac --silent --force --force-raw-format --endian=little --sign=signed --channels=1 --bps=16 --sample-rate=22050 " +
          in + " -o " + vora::test::shellQuoted((folder / "prog.flac").string()),
      "ffmpeg -v error -nostdin -f s16le -ar 22050 -ac 1 -i " + in + " -c:a alac " +
          vora::test::shellQuoted((folder / "ff.m4a").string()),
  };
  // Requires exit status 0 from all three tools, so a tool that is missing or fails is not
  // mistaken for a reading error.
  ASSERT_EQ(vora::test::runCommands(commands), std::vector<int>(3, 0));
  std::vector<float> expected;
  // Dividing a 16-bit integer by 32768 is exact in a float, and the three files are lossless, so
  // equality needs no tolerance.
  for (auto k : raw) expected.push_back(float(k) / 32768.0f);
  for (const char* name : {"sox.wav", "prog.flac", "ff.m4a"}) {
    SCOPED_TRACE(name);
    const DemucsAudio audio = AudioIO::loadAudio(folder / name);
    EXPECT_EQ(audio.channels(), 1);
    EXPECT_EQ(audio.sampleRate(), 22050);
    EXPECT_EQ(audio.channelMajorSamples(), expected);
  }
}

// Files whose length is not declared up front (written to a pipe) are read whole, with the
// channels kept apart, however often the decoded block has to grow.
TEST(AudioIOReading, FilesWithoutADeclaredLengthAreReadWhole) {
  TempFolder folder;
  for (int channels : {1, 3}) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    // Long and odd, so the decoded data does not end on a round block size.
    const std::size_t frames = 150001;
    const auto raw = vora::test::randomInt16(frames * std::size_t(channels), uint32_t(channels));
    vora::test::writeRawInt16(folder / "in.s16", raw);
    const auto piped = folder / ("piped" + std::to_string(channels) + ".flac");
    // Starts at a failing value, so a status that is never set cannot pass the check after the
    // command.
    int status = -1;
    // The encoder writes to standard output, where it cannot seek back to enter the final length
    // in the header. Naming the output file directly would defeat the test.
    vora::test::runCommand("ffmpeg -v error -nostdin -f s16le -ar 44100 -ac " + std::to_string(channels) + " -i " +
                               vora::test::shellQuoted((folder / "in.s16").string()) + " -f flac - > " +
                               vora::test::shellQuoted(piped.string()),
                           &status);
    ASSERT_EQ(status, 0);
    // The premise: nothing in the file tells its length.
    EXPECT_EQ(vora::test::runCommand("ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 " +
                                     vora::test::shellQuoted(piped.string())),
              "N/A\n");
    std::vector<float> interleaved;
    for (auto k : raw) interleaved.push_back(float(k) / 32768.0f);
    const DemucsAudio audio = AudioIO::loadAudio(piped);
    EXPECT_EQ(audio.channels(), channels);
    EXPECT_EQ(audio.frameCount(), int64_t(frames));
    // The raw file is interleaved while DemucsAudio keeps whole channels one after another, so the
    // expectation is rearranged first. With three channels, a mistake in growing the block would
    // mix samples of different channels.
    EXPECT_EQ(audio.channelMajorSamples(), vora::test::deinterleave(interleaved, std::size_t(channels)));
  }
}

// Signals of several blocks reach the file whole, block boundaries included, in every lossless kind.
TEST(AudioIOWriting, LongSignalsAreWrittenWhole) {
  TempFolder folder;
  // 132073 frames: two full runs of 65536 and a remainder of 1001, so a lost last part or a slip
  // at a boundary changes the result.
  const int64_t frames = 2 * 65536 + 1001;
  // Values exact at 16 bits survive all six formats unchanged, which allows one plain equality for
  // the whole table.
  const DemucsAudio input(exactValues(16, std::size_t(2 * frames), 7), 2, 44100);
  struct Case {
    const char* name;
    AudioOutputFormat format;
  } cases[] = {
      {"l16.wav", AudioOutputFormat::wav(WAVBitDepth::int16)}, {"l24.wav", AudioOutputFormat::wav(WAVBitDepth::int24)},
      {"l32.wav", AudioOutputFormat::wav(WAVBitDepth::int32)}, {"lf.wav", AudioOutputFormat::wav(WAVBitDepth::float32)},
      {"l.flac", AudioOutputFormat::flac()},                   {"l.m4a", AudioOutputFormat::alac()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioIO::writeAudio(input, folder / c.name, c.format);
    EXPECT_TRUE(AudioIO::loadAudio(folder / c.name) == input);
  }
}

TEST(AudioIOErrors, EveryProvokableFailure) {
  TempFolder folder;
  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // anything reads it.
  std::ofstream(folder / "words.wav") << "not audio at all, only words";
  {
    // A WAVE header that declares no channels.
    const unsigned char header[] = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                                    1,   0,   0,   0,   0x40, 0x1f, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0,
                                    'd', 'a', 't', 'a', 0, 0, 0, 0};
    std::ofstream(folder / "nochannels.wav", std::ios::binary).write(reinterpret_cast<const char*>(header), sizeof header);
  }
  const DemucsAudio stereo(std::vector<float>(200, 0.1f), 2, 44100);
  // WAV stores the frame size in a 16-bit field, so more than 65535 bytes cannot be described. The
  // wide signals have no samples: the format alone must cause the refusal, and nothing large is
  // allocated.
  const DemucsAudio manyChannels({}, 40000, 44100);    // frame of 80000 bytes at 16 bits
  const DemucsAudio wideChannels({}, 20000, 44100);    // 60000 bytes at 24 bits, 80000 at 32
  const DemucsAudio widerChannels({}, 30000, 44100);   // 90000 bytes at 24 bits
  // 2147483648 is one more than a signed 32-bit integer holds.
  const DemucsAudio hugeRate({}, 2, int64_t(1) << 31);
  const DemucsAudio nineChannels(std::vector<float>(90, 0.0f), 9, 44100);
  const DemucsAudio oddRate(std::vector<float>(200, 0.0f), 2, 1000);
  const DemucsAudio tooFastForFLAC(std::vector<float>(200, 0.0f), 2, 700001);
  const auto out = [&](const char* name) { return folder / name; };
  // The bodies capture by reference and run in the loop below, while the folder and signals still
  // exist. containsOnly is set where the text includes a system or FFmpeg message or a path; the
  // engine's own messages must match in full, including the space that pads "aac " to a
  // four-character code.
  struct Case {
    const char* what;
    std::function<void()> body;
    std::string text;
    bool containsOnly;
  } cases[] = {
      {"missing file", [&] { AudioIO::loadAudio(out("missing.wav")); }, "No such file or directory", true},
      {"not audio", [&] { AudioIO::loadAudio(out("words.wav")); }, "Invalid data found when processing input", true},
      {"a folder", [&] { AudioIO::loadAudio(folder.path()); }, folder.path().string(), true},
      {"no channels", [&] { AudioIO::loadAudio(out("nochannels.wav")); }, "Input file has zero channels", false},
      {"8 bits", [&] { AudioIO::writeWAV(stereo, out("e8.wav"), 8); }, "Unsupported WAV bit depth: 8. Use 16, 24, or 32.", false},
      {"0 bits", [&] { AudioIO::writeWAV(stereo, out("e0.wav"), 0); }, "Unsupported WAV bit depth: 0. Use 16, 24, or 32.", false},
      {"16-bit frame too wide", [&] { AudioIO::writeWAV(manyChannels, out("e1.wav"), 16); },
       "Failed to create 16-bit PCM format description", false},
      {"24-bit frame too wide", [&] { AudioIO::writeWAV(widerChannels, out("e2.wav"), 24); },
       "Failed to create 24-bit PCM format description", false},
      {"32-bit frame too wide", [&] { AudioIO::writeWAV(wideChannels, out("e3.wav"), 32); },
       "Failed to create 32-bit PCM format description", false},
      {"float frame too wide", [&] { AudioIO::writeAudio(wideChannels, out("e4.wav"), AudioOutputFormat::wav(WAVBitDepth::float32)); },
       "Failed to create float32 PCM format description", false},
      {"rate beyond the files' range", [&] { AudioIO::writeWAV(hugeRate, out("e5.wav"), 16); },
       "Failed to create 16-bit PCM format description", false},
      {"source format refused", [&] { AudioIO::writeAudio(hugeRate, out("e6.flac"), AudioOutputFormat::flac()); },
       "Failed to create source format for compressed output", false},
      {"AAC refuses 1000 Hz", [&] { AudioIO::writeAudio(oddRate, out("e7.m4a"), AudioOutputFormat::aac(128000)); },
       "Failed to create compressed output format (aac )", false},
      {"ALAC refuses 9 channels", [&] { AudioIO::writeAudio(nineChannels, out("e8.m4a"), AudioOutputFormat::alac()); },
       "Failed to create ALAC output format", false},
      {"FLAC refuses 700001 Hz", [&] { AudioIO::writeAudio(tooFastForFLAC, out("e9.flac"), AudioOutputFormat::flac()); },
       "Failed to create FLAC output format", false},
      {"AAC refuses its bit rate", [&] { AudioIO::writeAudio(stereo, out("e10.m4a"), AudioOutputFormat::aac(-1)); },
       "Invalid argument", true},
      {"missing folder", [&] { AudioIO::writeWAV(stereo, out("none") / "x.wav", 16); }, "No such file or directory", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectAudioIOError(c.body, c.text, c.containsOnly);
  }
  // Only the two input files made above may remain: an output or temporary file left by a failing
  // case would appear in this list.
  EXPECT_EQ(vora::test::folderEntries(folder.path()), (std::vector<std::string>{"nochannels.wav", "words.wav"}))
      << "failed writes leave nothing behind";
}

// A failed write leaves an existing destination as it was; a successful one replaces it whole.
TEST(AudioIOWriting, ExistingDestinationIsReplacedOnlyByACompleteFile) {
  TempFolder folder;
  const auto path = folder / "song.m4a";
  // Six bytes that are not audio, so the file's size alone tells whether it was touched.
  vora::test::writeRawInt16(path, {1, 2, 3});
  const DemucsAudio audio(std::vector<float>(2000, 0.25f), 2, 44100);
  // Provokes the failure with a bit rate the encoder refuses, so the attempt gets past the choice
  // of format.
  expectAudioIOError([&] { AudioIO::writeAudio(audio, path, AudioOutputFormat::aac(-1)); }, "Invalid argument", true);
  EXPECT_EQ(std::filesystem::file_size(path), 6u);
  // The single entry shows that no temporary file stays beside the destination; the same check
  // follows the successful write.
  EXPECT_EQ(vora::test::folderEntries(folder.path()), std::vector<std::string>{"song.m4a"});
  AudioIO::writeAudio(audio, path, AudioOutputFormat::alac());
  EXPECT_EQ(vora::test::folderEntries(folder.path()), std::vector<std::string>{"song.m4a"});
  // 0.25 is 8192 / 32768, exact at 16 bits, so the ALAC file must read back equal.
  EXPECT_TRUE(AudioIO::loadAudio(path) == DemucsAudio(std::vector<float>(2000, 0.25f), 2, 44100));
}

}  // namespace
}  // namespace demucs
