// The separation engine's own cost: a 10-minute stereo track through the engine at the worker's
// settings with a model that costs next to nothing, against a plain memcpy of the same bytes;
// peak resident memory per minute of audio; the heuristic model's real-time factor.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "demucs/api/model_registry.h"
#include "demucs/engine/separation_engine.h"
#include "demucs/networks/heuristic_demucs_model.h"
#include "support/fake_stem_models.h"

namespace {

using Clock = std::chrono::steady_clock;
// Frames per second of audio. The benchmark derives every track length from it, so 600 seconds
// come to 26,460,000 frames.
constexpr int64_t kRate = 44100;
constexpr int64_t kChannels = 2;

double secondsOf(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Keeps the shortest of the runs, since interference from the rest of the machine only adds time.
// With runs at 0 or below the body never executes and 1e300 comes back.
double bestOf(int runs, const std::function<void()>& body) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, secondsOf(body));
  return best;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
int64_t statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Searching backwards from position 0 makes this a plain prefix test, and the colon stops a
    // longer field name from matching. stoll skips the padding and stops at the unit, so a figure
    // of 2048 kB returns 2097152.
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  // Reached when the file can't be opened or holds no such field.
  return -1;
}

// Resets the peak-resident figure to the current resident size.
bool resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear);
}

// Builds the channel-major layout passed to the engine: sample t of channel c sits at c * frames +
// t. The amplitudes sum to 0.6, so no sample leaves the range -1 to 1.
std::vector<float> musicLikeMix(int64_t frames) {
  std::vector<float> mix(static_cast<size_t>(kChannels * frames));
  for (int64_t c = 0; c < kChannels; ++c) {
    for (int64_t t = 0; t < frames; ++t) {
      const double x = static_cast<double>(t) / kRate;
      // The channels differ: the second has its 110 Hz tone shifted by one radian and its top tone
      // at 14000 Hz instead of 7000, still below half the sample rate.
      mix[c * frames + t] = static_cast<float>(0.3 * std::sin(2 * M_PI * 110.0 * x + c) +
                                               0.2 * std::sin(2 * M_PI * 2500.0 * x) +
                                               0.1 * std::sin(2 * M_PI * 7000.0 * x * (1 + c)));
    }
  }
  return mix;
}

const demucs::DemucsSeparationParameters kWorkerParameters{
    .shifts = 0, .overlap = 0.25f, .split = true, .batchSize = 1};

}  // namespace

int main() {
  const int64_t frames = kRate * 600;
  const double audioSeconds = static_cast<double>(frames) / kRate;
  const auto descriptor = demucs::DemucsModelRegistry::descriptor("htdemucs");
  auto gain = std::make_shared<vora::test::GainModel>(descriptor);

  std::printf("bench %s: 10-minute stereo track at 44100 Hz, shifts 0, overlap 0.25, batch 1\n",
              VORA_BENCH_NAME);
  const std::vector<float> mix = musicLikeMix(frames);
  // 52,920,000 floats, or 211.68 MB, the numerator of every rate below.
  const double bytes = static_cast<double>(mix.size() * sizeof(float));

  // Two limits: memcpy into a destination already resident, and into a fresh one, whose first
  // touch pays the page faults that the engine's freshly allocated output pays too.
  std::vector<float> copy(mix.size());
  const double warmSeconds = bestOf(3, [&] { std::memcpy(copy.data(), mix.data(), static_cast<size_t>(bytes)); });
  copy = {};
  const double freshSeconds = bestOf(3, [&] {
    // new without an initialiser leaves the floats unwritten, so the memcpy makes the first touch
    // inside the timed body.
    std::unique_ptr<float[]> fresh(new float[mix.size()]);
    std::memcpy(fresh.get(), mix.data(), static_cast<size_t>(bytes));
    // Reading the copy back makes its result observable. Element 0 would prove little: the signal
    // starts at exactly 0, just like an untouched page.
    if (fresh[1] != mix[1]) std::abort();
  });
  const double engineSeconds = bestOf(2, [&] {
    const auto out = demucs::SeparationEngine(gain, kWorkerParameters, std::nullopt)
                         .separate(mix, kChannels, frames, kRate);
    if (out.size() != mix.size() * 4) std::abort();
  });
  // Counts input bytes only, although the output is four times as large. The bytes cancel in the
  // printed ratios, which reduce to memcpy time over engine time.
  const double engineRate = bytes / engineSeconds / 1e6;
  const double warmRate = bytes / warmSeconds / 1e6, freshRate = bytes / freshSeconds / 1e6;
  std::printf("engine with the gain model: %.3f s, %.0f MB/s of input (%.0f MB)\n", engineSeconds,
              engineRate, bytes / 1e6);
  std::printf("memcpy of the same bytes into a fresh buffer: %.0f MB/s; engine ratio %.4f\n",
              freshRate, engineRate / freshRate);
  std::printf("memcpy of the same bytes into a resident buffer: %.0f MB/s; engine ratio %.4f\n",
              warmRate, engineRate / warmRate);

  std::printf("peak resident memory of one separation (input, output and work buffers):\n");
  for (int minutes : {1, 2, 5, 10}) {
    const int64_t n = kRate * 60 * minutes;
    // Must precede the allocations below: the 10-minute runs above have already raised the peak.
    // The baseline then takes in the long mix, which stays resident, but not this round's input.
    const bool reset = resetPeak();
    const int64_t baseline = statusBytes("VmRSS");
    {
      const std::vector<float> input = musicLikeMix(n);
      const auto out = demucs::SeparationEngine(gain, kWorkerParameters, std::nullopt)
                           .separate(input, kChannels, n, kRate);
      if (out.empty()) std::abort();
    }
    // Read after the buffers are gone, which is fine because the high-water mark doesn't fall when
    // memory is released.
    const int64_t peak = statusBytes("VmHWM") - baseline;
    std::printf("  %2d min: %7.1f MB, %6.1f MB per minute, %.1f bytes per frame%s\n", minutes,
                peak / 1e6, peak / 1e6 / minutes, static_cast<double>(peak) / static_cast<double>(n),
                reset ? "" : " (peak not resettable: cumulative)");
  }
  // Two float channels make 8 bytes, four stems of them 32, and one float of weight 4. At 44 bytes
  // per frame, one minute of 2,646,000 frames comes to about 116.4 MB.
  std::printf("  expected by layout: 8 bytes of input + 32 of output + 4 of weight sum per frame\n");

  auto heuristic = std::make_shared<demucs::HeuristicDemucsModel>(descriptor);
  const double heuristicSeconds = secondsOf([&] {
    const auto out = demucs::SeparationEngine(heuristic, kWorkerParameters, std::nullopt)
                         .separate(mix, kChannels, frames, kRate);
    if (out.size() != mix.size() * 4) std::abort();
  });
  // Below 1 means faster than playback: 6 s of work on this 600 s track would print 0.01000.
  std::printf("heuristic model through the engine: %.3f s for %.0f s of audio, real-time factor "
              "%.5f; %.2f x the gain-model run\n",
              heuristicSeconds, audioSeconds, heuristicSeconds / audioSeconds,
              heuristicSeconds / engineSeconds);
  return 0;
}
