// mdx-fixture: generated inputs for the demo and for manual runs of the mdx mode.
//
//   mdx-fixture folder DIR [--shape full|tiny] [--seed N]
//       writes an mdx model folder whose weights are deterministic random numbers (no trained
//       weights exist here, so the separated "stem" is noise-like; speed and the protocol are
//       what such a folder shows)
//   mdx-fixture signal FILE [--seconds S] [--rate HZ]
//       writes a stereo test signal, a few tones and a little noise peaking near 0.95, the same
//       on every run: raw interleaved float32 samples when FILE ends in ".f32", else an audio
//       file whose kind follows the extension (wav, caf: 16-bit PCM; flac: FLAC; m4a: AAC)
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "demucs/io/audio_io.h"
#include "support/mdx_folder.h"

namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: mdx-fixture folder DIR [--shape full|tiny] [--seed N]\n"
               "       mdx-fixture signal FILE [--seconds S] [--rate HZ]\n");
  std::exit(2);
}

void writeSignal(const std::string& file, double seconds, double rate) {
  const int64_t frames = static_cast<int64_t>(std::llround(seconds * rate));
  std::vector<float> x(static_cast<size_t>(2 * frames));
  std::mt19937 noise(12345);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const double tones[][3] = {{110.0, 0.30, 0.2}, {220.0, 0.20, 0.7}, {440.0, 0.15, 0.4},
                             {1760.0, 0.08, 0.9}, {5000.0, 0.04, 0.5}};
  for (int64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    double left = 0, right = 0;
    for (const auto& tone : tones) {
      const double v = tone[1] * std::sin(2 * M_PI * tone[0] * t);
      left += v * (1 - tone[2]) * 2;
      right += v * tone[2] * 2;
    }
    const double beat = 0.5 + 0.5 * std::sin(2 * M_PI * 0.5 * t);  // slow swell
    x[2 * i] = static_cast<float>(0.6 * beat * left) + 0.02f * u(noise);
    x[2 * i + 1] = static_cast<float>(0.6 * beat * right) + 0.02f * u(noise);
  }
  std::string ext = std::filesystem::path(file).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
  if (ext != ".f32") {
    std::vector<float> channelMajor(x.size());
    for (int64_t i = 0; i < frames; ++i) {
      channelMajor[size_t(i)] = x[size_t(2 * i)];
      channelMajor[size_t(frames + i)] = x[size_t(2 * i + 1)];
    }
    const auto format = demucs::AudioIO::inferFormat(ext.empty() ? ext : ext.substr(1), demucs::WAVBitDepth::int16,
                                                     false, 256000);
    demucs::AudioIO::writeAudio(demucs::DemucsAudio(std::move(channelMajor), 2, int64_t(std::lround(rate))), file,
                                format);
    return;
  }
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * 4));
  if (!out) {
    std::fprintf(stderr, "mdx-fixture: cannot write %s\n", file.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) usage();
  const std::string what = argv[1], target = argv[2];
  std::map<std::string, std::string> opt;
  for (int i = 3; i < argc; i += 2) {
    if (i + 1 >= argc) usage();
    opt[argv[i]] = argv[i + 1];
  }
  try {
    if (what == "folder") {
      const std::string shape = opt.count("--shape") ? opt["--shape"] : "full";
      if (shape != "full" && shape != "tiny") usage();
      const uint64_t seed = opt.count("--seed") ? std::strtoull(opt["--seed"].c_str(), nullptr, 10) : 1;
      vora::test::writeMdxFolder(target, shape == "full" ? vora::test::fullMdxShape() : vora::test::tinyMdxShape(), seed);
    } else if (what == "signal") {
      writeSignal(target, opt.count("--seconds") ? std::atof(opt["--seconds"].c_str()) : 30.0,
                  opt.count("--rate") ? std::atof(opt["--rate"].c_str()) : 44100.0);
    } else {
      usage();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mdx-fixture: %s\n", e.what());
    return 1;
  }
  return 0;
}
