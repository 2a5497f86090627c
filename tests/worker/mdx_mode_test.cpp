// The "mdx" mode driven over real pipes, as the parent application drives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "demucs/io/audio_io.h"
#include "mx/mx.h"
#include "support/audio_fixtures.h"
#include "support/child_process.h"
#include "support/container_writer.h"
#include "support/float_block.h"
#include "support/mdx_folder.h"
#include "support/temp_folder.h"
#include "worker/mdx/mdx.h"

namespace vora {
namespace {

using test::ChildResult;
using test::RunOptions;
using test::TempFolder;

// Returns 2 × frames values in [−0.5, 0.5). Reseeding on each call makes the result depend only on
// the arguments, so a test can rebuild the same input. The array is lazy, so it is evaluated
// before its values are copied out.
std::vector<float> stereoRequest(int64_t frames, uint64_t seed) {
  mx::random::seed(seed);
  mx::array a = mx::random::uniform(-0.5f, 0.5f, {2 * frames});
  mx::eval(a);
  return a.to_float_vector();
}

// Starts a fresh worker, feeds it the whole input and collects its output and exit status. The
// time limit keeps a worker that hangs from blocking the test run.
ChildResult runMdx(const std::filesystem::path& dir, const std::string& input) {
  RunOptions options;
  options.args = {"mdx", dir.string()};
  options.input = input;
  options.timeLimit = std::chrono::seconds(120);
  return test::runProgram(test::workerProgram(), options);
}

// Splits the output after the readiness line into float blocks. takeFloatBlock advances offset, so
// ending exactly at out.size() proves there was no partial or stray data.
std::vector<std::vector<float>> replies(const std::string& out, size_t offset) {
  std::vector<std::vector<float>> blocks;
  while (auto block = test::takeFloatBlock(out, offset)) blocks.push_back(*block);
  EXPECT_EQ(offset, out.size()) << "bytes after the last whole reply";
  return blocks;
}

// The 2 and the 28 come from tinyMdxShape, so a change to that shape has to be repeated here.
std::string startupLine(const std::filesystem::path& dir) {
  return "vora-mlx: mdx " + dir.string() + ", 2 tầng, đoạn 28 mẫu, mạng MLX GPU\n";
}

TEST(MdxMode, ServesRequestsFromAPlainFolder) {
  TempFolder dir;
  test::writeMdxFolder(dir.path(), test::tinyMdxShape(), 5);
  const std::vector<float> first = stereoRequest(50, 1);
  const std::vector<float> second = stereoRequest(7, 2);
  // The empty block in the middle must get an empty reply of its own; otherwise the replies after
  // it would no longer line up with their requests.
  ChildResult r = runMdx(dir.path(), test::floatBlock(first) + test::floatBlock({}) + test::floatBlock(second));
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.substr(0, 6), "READY\n");
  std::vector<std::vector<float>> got = replies(r.out, 6);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].size(), first.size());
  EXPECT_TRUE(got[1].empty());
  EXPECT_EQ(got[2].size(), second.size());

  // The same separation in this process gives the same values.
  Mdx model(dir.path());
  // Exact equality is intended: sending samples through the pipes and separating in another
  // process must not change a single bit.
  EXPECT_EQ(got[0], model.separate(first, [](double) {}));

  // chunk 28, stride 21: 50 frames make 4 chunks, no frames 2 (G = 28), 7 frames 2.
  const std::string expectedErr = startupLine(dir.path()) +
                                  "progress 0.25\nprogress 0.5\nprogress 0.75\nprogress 1.0\nprogress 1.0\n"
                                  "progress 0.5\nprogress 1.0\nprogress 1.0\n"
                                  "progress 0.5\nprogress 1.0\nprogress 1.0\n";
  EXPECT_EQ(r.err, expectedErr);
}

TEST(MdxMode, ReadsWeightsFromAContainerAfterTheKeyLine) {
  TempFolder plain, boxed;
  test::writeMdxFolder(plain.path(), test::tinyMdxShape(), 5);
  test::writeMdxFolder(boxed.path(), test::tinyMdxShape(), 5);
  test::ContainerOptions options;
  options.nonce[15] = 0xF0;
  // Replaces the weights with a container wrapping the exact bytes of the plain folder's file, so
  // the two runs can differ only in how the weights are read.
  test::writeFile(boxed / "mdx.safetensors",
                  test::makeContainer(test::readFile(plain / "mdx.safetensors"), test::testKey(), options));
  const std::vector<float> x = stereoRequest(40, 3);
  ChildResult fromPlain = runMdx(plain.path(), test::floatBlock(x));
  // The key line has to come before the first float block on standard input; the plain run sends
  // none.
  ChildResult fromBox = runMdx(boxed.path(), test::keyLine(test::testKey()) + test::floatBlock(x));
  EXPECT_EQ(fromBox.status, 0) << fromBox.err;
  EXPECT_EQ(fromBox.err.substr(0, startupLine(boxed.path()).size()), startupLine(boxed.path()));
  ASSERT_EQ(fromBox.out.substr(0, 6), "READY\n");
  EXPECT_EQ(replies(fromBox.out, 6), replies(fromPlain.out, 6));
}

// In each failure the worker exits with 1 and ends its output with four 0xFF bytes. Whether READY
// comes first shows when the fault is noticed: a rejected configuration stops startup, while an
// odd sample count or a missing weight shows up only with the first request.
TEST(MdxMode, FailuresAndTheirTexts) {
  TempFolder good;
  test::writeMdxFolder(good.path(), test::tinyMdxShape(), 5);
  TempFolder noConfig;
  test::writeMdxFolder(noConfig.path(), test::tinyMdxShape(), 5);
  std::filesystem::remove(noConfig / "mdx_config.json");
  TempFolder badHop;
  test::writeMdxFolder(badHop.path(), test::tinyMdxShape(), 5);
  nlohmann::json cfg = test::mdxConfigJson(test::tinyMdxShape());
  cfg["hop"] = 0;
  test::writeFile(badHop / "mdx_config.json", cfg.dump());
  TempFolder noShift;
  test::MdxShape shape = test::tinyMdxShape();
  mx::ArrayMap w = test::mdxWeights(shape, 5);
  // Only one tensor is removed and the file stays readable, so the model opens and the gap is
  // found when the network first runs.
  w.erase("bottleneck.tdf_norm1.shift");
  test::writeFile(noShift / "mdx_config.json", test::mdxConfigJson(shape).dump());
  mx::save_safetensors((noShift / "mdx.safetensors").string(), w);

  struct Case {
    const char* what;
    const std::filesystem::path& dir;
    std::string input;
    std::string outAfterReady;  // none when the failure comes before the readiness line
    bool ready;
    std::string errTail;        // the last line of standard error
  };
  const std::vector<float> seven(7, 0.1f);
  const std::vector<Case> cases = {
      {"odd count", good.path(), test::floatBlock(seven), "", true, "vora-mlx: PCM stereo phải có số mẫu chẵn, nhận 7\n"},
      {"config rejected", badHop.path(), "", "", false, "vora-mlx: mở model lỗi: cấu hình mdx: hop 0 phải dương\n"},
      {"missing weight", noShift.path(), test::floatBlock(stereoRequest(10, 1)), "", true,
       "vora-mlx: thiếu trọng số bottleneck.tdf_norm1.shift\n"},
  };
  for (const Case& c : cases) {
    ChildResult r = runMdx(c.dir, c.input);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, std::string(c.ready ? "READY\n" : "") + "\xFF\xFF\xFF\xFF") << c.what;
    // Guards the substr below: if err were shorter than the expected tail, the unsigned
    // subtraction would wrap around and substr would throw.
    ASSERT_GE(r.err.size(), c.errTail.size()) << c.what << ": " << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - c.errTail.size()), c.errTail) << c.what;
    EXPECT_EQ(r.err.find("progress"), std::string::npos) << c.what;
  }

  ChildResult r = runMdx(noConfig.path(), "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\xFF\xFF\xFF\xFF");
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // text is checked just for the name of the file that could not be read.
  EXPECT_EQ(r.err.rfind("vora-mlx: mở model lỗi: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("mdx_config.json"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
}

TEST(MdxMode, AnInfiniteSampleSpoilsOnlyItsNeighbourhood) {
  TempFolder dir;
  test::writeMdxFolder(dir.path(), test::tinyMdxShape(), 5);
  std::vector<float> x = stereoRequest(200, 4);
  // Puts the infinity in the first frame. 200 frames make 11 chunks of 28 samples placed 21 apart,
  // so the last ones lie far from it.
  x[0] = std::numeric_limits<float>::infinity();
  x[1] = 1.8f;
  ChildResult r = runMdx(dir.path(), test::floatBlock(x));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::vector<float>> got = replies(r.out, 6);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), x.size());
  // The first chunks see the infinity; the last ones never do.
  for (size_t i = x.size() - 100; i < x.size(); ++i) EXPECT_TRUE(std::isfinite(got[0][i])) << i;
}

TEST(VoraClient, SeparatesAFileThroughTheWorker) {
  TempFolder dir;
  test::writeMdxFolder(dir.path(), test::tinyMdxShape(), 5);
  const std::vector<float> x = stereoRequest(100, 8);  // 10 ms at 10 kHz
  // The client's raw format is the floats' own bytes, 4 per sample, with no header. 100 stereo
  // frames make 800 bytes.
  std::string raw(reinterpret_cast<const char*>(x.data()), x.size() * 4);
  test::writeFile(dir / "in.f32", raw);
  const std::string client = std::string(VORA_TOOLS_DIR) + "/vora-client";
  RunOptions options;
  // --rate affects the reported duration: 100 frames at 10000 Hz give the 0.01 s checked below.
  options.args = {"mdx", dir.path().string(), (dir / "in.f32").string(), (dir / "out.f32").string(),
                  "--worker", test::workerProgram(), "--rate", "10000"};
  options.timeLimit = std::chrono::seconds(300);
  ChildResult r = test::runProgram(client, options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("real-time factor "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("for 0.01 s of audio"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("vora-mlx: mdx "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("progress 1.0"), std::string::npos) << r.err;  // not a terminal: lines pass
  const std::string out = test::readFile(dir / "out.f32");
  // Has to hold before the memcpy below, which copies out.size() bytes into a buffer sized for x.
  ASSERT_EQ(out.size(), raw.size());
  std::vector<float> y(x.size());
  std::memcpy(y.data(), out.data(), out.size());
  Mdx model(dir.path());
  EXPECT_EQ(y, model.separate(x, [](double) {}));

  // An encrypted folder needs the key.
  test::writeFile(dir / "mdx.safetensors", test::makeContainer(test::readFile(dir / "mdx.safetensors"), test::testKey()));
  ChildResult refused = test::runProgram(client, options);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("--key-file"), std::string::npos) << refused.err;
  std::string hex = test::keyLine(test::testKey());
  test::writeFile(dir / "key.txt", hex);
  // Added to the same options, so the key file is the only difference from the refused run, and
  // the output must equal that of the unencrypted weights.
  options.args.insert(options.args.end(), {"--key-file", (dir / "key.txt").string()});
  ChildResult keyed = test::runProgram(client, options);
  EXPECT_EQ(keyed.status, 0) << keyed.err;
  EXPECT_EQ(test::readFile(dir / "out.f32"), out);
}

// What a 16-bit file holds for a sample: clamped, scaled by 2^15, rounded to nearest, saturated.
float through16Bits(float y) {
  // −1.0 maps to −32768, which 16 bits can hold, but 1.0 maps to 32768, which they cannot; hence
  // the extra upper limit on the next line, giving 32767 / 32768. Halfway values go to the even
  // neighbour under the default rounding mode.
  const float q = std::nearbyint(std::min(std::max(y, -1.0f), 1.0f) * 32768.0f);
  return std::min(q, 32767.0f) / 32768.0f;
}

ChildResult runClient(const std::vector<std::string>& args) {
  RunOptions options;
  options.args = args;
  options.timeLimit = std::chrono::seconds(300);
  return test::runProgram(std::string(VORA_TOOLS_DIR) + "/vora-client", options);
}

TEST(VoraClient, SeparatesAnAudioFileIntoAnAudioFile) {
  using demucs::AudioIO;
  TempFolder dir;
  test::writeMdxFolder(dir.path(), test::tinyMdxShape(), 5);
  Mdx model(dir.path());
  const int64_t F = 60;
  const std::vector<float> x = stereoRequest(F, 9);  // interleaved
  const std::vector<float> mono(x.begin(), x.begin() + F);
  std::vector<float> doubled;  // the mono signal on both sides, interleaved
  // Turns a, b into a, a, b, b: what the worker should receive when the client spreads a mono file
  // over two channels.
  for (float v : mono) doubled.insert(doubled.end(), {v, v});
  // Float WAVE inputs hold the values exactly.
  AudioIO::writeAudio(demucs::DemucsAudio(test::deinterleave(x, 2), 2, 44100), dir / "mix.wav",
                      demucs::AudioOutputFormat::wav(demucs::WAVBitDepth::float32));
  AudioIO::writeAudio(demucs::DemucsAudio(mono, 1, 44100), dir / "mono.wav",
                      demucs::AudioOutputFormat::wav(demucs::WAVBitDepth::float32));

  // sent is the interleaved signal expected to reach the worker, not the file's own contents; the
  // two differ for the mono input.
  struct Case {
    const char* input;
    const char* output;
    const std::vector<float>& sent;
    const char* codec;
  };
  for (const Case& c : {Case{"mix.wav", "stem.flac", x, "flac"}, Case{"mono.wav", "stem.wav", doubled, "pcm_s16le"}}) {
    ChildResult r = runClient({"mdx", dir.path().string(), (dir / c.input).string(), (dir / c.output).string(),
                               "--worker", test::workerProgram()});
    ASSERT_EQ(r.status, 0) << c.input << ": " << r.err;
    // 60 / 44100 is about 0.0014 s, which prints as 0.00 with two decimals.
    EXPECT_NE(r.out.find("for 0.00 s of audio"), std::string::npos) << r.out;  // 60 frames at 44100 Hz
    const test::ProbeFields probe = test::probeAudioStreams({dir / c.output})[0];
    EXPECT_EQ(probe.at("codec_name"), c.codec) << c.output;
    EXPECT_EQ(probe.at("channels"), "2") << c.output;
    EXPECT_EQ(probe.at("sample_rate"), "44100") << c.output;

    std::vector<float> expected = model.separate(c.sent, [](double) {});
    // Both output formats store 16-bit samples here, so the reference gets the same rounding
    // before the exact comparison with the decoded file.
    for (float& v : expected) v = through16Bits(v);
    const demucs::DemucsAudio stem = AudioIO::loadAudio(dir / c.output);
    EXPECT_EQ(test::interleave(stem.channelMajorSamples(), 2), expected) << c.input << " -> " << c.output;
  }
}

TEST(VoraClient, RefusesInputsAndOutputsItCannotHandleBeforeStartingTheWorker) {
  using demucs::AudioIO;
  TempFolder dir;
  const auto wav = demucs::AudioOutputFormat::wav(demucs::WAVBitDepth::int16);
  // Each file breaks a single rule: this one has three channels at an accepted rate, the next is
  // stereo at a wrong rate. The message therefore shows which check refused it.
  AudioIO::writeAudio(demucs::DemucsAudio(std::vector<float>(30, 0.1f), 3, 44100), dir / "three.wav", wav);
  AudioIO::writeAudio(demucs::DemucsAudio(std::vector<float>(20, 0.1f), 2, 48000), dir / "fast.wav", wav);
  AudioIO::writeAudio(demucs::DemucsAudio(std::vector<float>(20, 0.1f), 2, 44100), dir / "stereo.wav", wav);
  test::writeFile(dir / "text.wav", "not audio");
  struct Case {
    const char* mode;
    const char* input;
    const char* output;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"mdx", "three.wav", "o.wav",
       "vora-client: the mdx mode takes stereo audio; " + (dir / "three.wav").string() +
           " has 3 channels (mix it down to stereo first)\n"},
      {"mdx", "fast.wav", "o.wav",
       "vora-client: the mdx mode takes 44100 Hz audio; " + (dir / "fast.wav").string() +
           " is at 48000 Hz (resample it first)\n"},
      {"wav2vec", "stereo.wav", "o.f32",
       "vora-client: the wav2vec mode takes mono audio; " + (dir / "stereo.wav").string() +
           " has 2 channels (mix it down to mono first)\n"},
      {"roformer", "stereo.wav", "o.f32",
       "vora-client: the roformer mode takes frame rows, not audio: give a raw .f32 input\n"},
      {"wav2vec", "stereo.wav", "o.wav", "vora-client: the wav2vec mode does not reply with audio: give a raw .f32 output\n"},
  };
  // No model folder exists: each refusal must come before the worker would find that out.
  for (const Case& c : cases) {
    ChildResult r = runClient({c.mode, (dir / "no-model").string(), (dir / c.input).string(),
                               (dir / c.output).string(), "--worker", test::workerProgram()});
    EXPECT_EQ(r.status, 1) << c.mode << " " << c.input;
    // Comparing the whole of standard error also shows that no worker started, since its startup
    // or failure text would appear here as well.
    EXPECT_EQ(r.err, c.message);
    // A refusal must not leave an empty or partial output file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / c.output)) << c.output;
  }
  ChildResult unreadable = runClient({"mdx", (dir / "no-model").string(), (dir / "text.wav").string(),
                                      (dir / "o.wav").string(), "--worker", test::workerProgram()});
  EXPECT_EQ(unreadable.status, 1);
  // Only the start is compared, because what follows the path is the audio reader's own
  // explanation.
  EXPECT_EQ(unreadable.err.rfind("vora-client: Audio I/O error: cannot open '" + (dir / "text.wav").string() + "'", 0), 0u)
      << unreadable.err;
}

}  // namespace
}  // namespace vora
