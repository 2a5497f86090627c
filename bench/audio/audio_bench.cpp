// Decoding a 10-minute 44.1 kHz stereo FLAC file and encoding it to each output kind, timed
// against the ffmpeg program doing the same conversion on the same machine in the same run.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "demucs/io/audio_io.h"
#include "support/audio_fixtures.h"
#include "support/temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsOf(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best time of each side over repeats, the two taking turns so that a change in the machine's
// load falls on both alike.
std::pair<double, double> bestOfTurns(const std::function<void()>& ours, const std::function<void()>& theirs,
                                      int repeats) {
  double bestOurs = 1e300, bestTheirs = 1e300;
  for (int i = 0; i < repeats; ++i) {
    bestOurs = std::min(bestOurs, secondsOf(ours));
    bestTheirs = std::min(bestTheirs, secondsOf(theirs));
  }
  return {bestOurs, bestTheirs};
}

// Music-like test signal: a few drifting tones with a little noise, so that the lossless
// codecs have as much work as on a real recording.
demucs::DemucsAudio makeSignal(int64_t frames) {
  std::vector<float> samples(std::size_t(2 * frames));
  std::mt19937 random(1);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  for (int c = 0; c < 2; ++c)
    for (int64_t t = 0; t < frames; ++t) {
      const double s = double(t) / 44100;
      const double v = 0.3 * std::sin(2 * M_PI * (220 + 3 * c) * s + std::sin(0.5 * s)) +
                       0.2 * std::sin(2 * M_PI * 331 * s) * std::sin(0.1 * s) + 0.1 * std::sin(2 * M_PI * 1760 * s);
      samples[std::size_t(c * frames + t)] = float(v) + noise(random);
    }
  return demucs::DemucsAudio(std::move(samples), 2, 44100);
}

}  // namespace

int main() {
  using demucs::AudioIO;
  using demucs::AudioOutputFormat;
  using demucs::WAVBitDepth;
  constexpr double kLimit = 1.2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as soon as it is measured
  vora::test::TempFolder folder;
  const auto input = folder / "input.flac";
  AudioIO::writeAudio(makeSignal(int64_t(44100) * 600), input, AudioOutputFormat::flac());
  const std::string quotedInput = vora::test::shellQuoted(input.string());
  auto ffmpeg = [&](const std::string& arguments) {
    int status = -1;
    vora::test::runCommand("ffmpeg -v error -nostdin -y -i " + quotedInput + " " + arguments, &status);
    if (status != 0) std::fprintf(stderr, "ffmpeg failed: %s\n", arguments.c_str());
  };

  std::printf("audio: 10-minute 44.1 kHz stereo FLAC, best of 3, ours / ffmpeg program (limit %.2f)\n", kLimit);
  const auto [oursDecode, theirsDecode] = bestOfTurns([&] { (void)AudioIO::loadAudio(input); },
                                                      [&] { ffmpeg("-f null -"); }, 3);
  std::printf("  %-22s ours %7.3f s  ffmpeg %7.3f s  ratio %.2f\n", "decode only", oursDecode, theirsDecode,
              oursDecode / theirsDecode);

  struct Kind {
    const char* name;
    const char* file;
    AudioOutputFormat format;
    std::string ffmpegArguments;
  } kinds[] = {
      {"wav int16", "o16.wav", AudioOutputFormat::wav(WAVBitDepth::int16), "-c:a pcm_s16le"},
      {"wav int24", "o24.wav", AudioOutputFormat::wav(WAVBitDepth::int24), "-c:a pcm_s24le"},
      {"wav int32", "o32.wav", AudioOutputFormat::wav(WAVBitDepth::int32), "-c:a pcm_s32le"},
      {"wav float32", "of.wav", AudioOutputFormat::wav(WAVBitDepth::float32), "-c:a pcm_f32le"},
      {"aac 256 kbit/s (m4a)", "o.m4a", AudioOutputFormat::aac(256000), "-c:a aac -b:a 256k"},
      {"alac (m4a)", "oa.m4a", AudioOutputFormat::alac(), "-c:a alac"},
      {"flac", "o.flac", AudioOutputFormat::flac(), "-c:a flac"},
  };
  double worst = 0;
  for (const auto& kind : kinds) {
    const auto ours = folder / (std::string("ours-") + kind.file);
    const auto theirs = folder / (std::string("ffmpeg-") + kind.file);
    const auto [oursSeconds, theirsSeconds] =
        bestOfTurns([&] { AudioIO::writeAudio(AudioIO::loadAudio(input), ours, kind.format); },
                    [&] { ffmpeg(kind.ffmpegArguments + " " + vora::test::shellQuoted(theirs.string())); }, 3);
    const double ratio = oursSeconds / theirsSeconds;
    worst = std::max(worst, ratio);
    std::printf("  %-22s ours %7.3f s  ffmpeg %7.3f s  ratio %.2f %s\n", kind.name, oursSeconds, theirsSeconds, ratio,
                ratio <= kLimit ? "" : "(over the limit)");
  }
  std::printf("  worst decode+encode ratio %.2f, limit %.2f\n", worst, kLimit);
  return 0;
}
