#include "worker/demucs_mode.h"

#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "demucs/api/demucs_error.h"
#include "demucs/api/demucs_separator.h"
#include "demucs/api/separation_outcome.h"
#include "mx/transforms.h"
#include "platform/large_blocks.h"
#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/semaphore.h"
#include "platform/dispatch/work_item.h"
#include "stream/fail.h"
#include "stream/progress_text.h"
#include "stream/protocol.h"

namespace vora {
namespace {

constexpr int64_t kRequestRate = 44100;

// Fixed for the mode: one unshifted pass, segments with a quarter overlap, one segment per call.
const demucs::DemucsSeparationParameters kParameters{
    .shifts = 0, .overlap = 0.25f, .split = true, .segmentSeconds = std::nullopt, .batchSize = 1,
    .seed = std::nullopt};

// Shared by the loop thread and the completion; the semaphore orders the write before the read.
struct ResultSlot {
  std::optional<demucs::DemucsSeparationOutcome> outcome;
  dispatch::Semaphore done{0};
};

[[noreturn]] void serveRequests(const demucs::DemucsSeparator& separator) {
  for (;;) {
    std::optional<std::vector<float>> request = readRequest();
    if (!request) endProcess(0);
    const size_t N = request->size();
    if (N % 2 != 0) fail("PCM stereo phải có số mẫu chẵn, nhận " + std::to_string(N));

    std::optional<demucs::DemucsAudio> audio;
    try {
      audio.emplace(deinterleaveStereo(*request), 2, kRequestRate);
    } catch (...) {
      fail("âm thanh không hợp lệ: " + demucsErrorText(std::current_exception()));
    }
    request.reset();

    auto slot = std::make_shared<ResultSlot>();
    separator.separate(
        std::move(*audio), nullptr, false,
        [](const demucs::DemucsSeparationProgress& progress) { log(progressLine(progress.fraction())); },
        [slot](const demucs::DemucsSeparationOutcome& outcome) {
          slot->outcome = outcome;
          slot->done.signal();
        });
    slot->done.wait();

    if (!slot->outcome) fail("không có kết quả");
    if (!slot->outcome->succeeded()) fail("tách lỗi: " + demucsErrorText(slot->outcome->error()));
    const auto& stems = slot->outcome->result().stems();
    const auto vocals = stems.find("vocals");
    if (vocals == stems.end()) fail("model không ra nguồn vocals");
    const std::vector<float> mono = mixToMono(vocals->second);
    slot.reset();  // the other stems and the input copy go before the reply is written
    reply(mono);
  }
}

}  // namespace

std::string demucsStartupLine(const std::string& path, const demucs::DemucsModelDescriptor& descriptor) {
  std::string sources = "[";
  for (size_t i = 0; i < descriptor.sourceNames().size(); ++i) {
    if (i > 0) sources += ", ";
    sources += "\"" + descriptor.sourceNames()[i] + "\"";
  }
  sources += "]";
  return "vora-mlx: demucs " + path + ", nguồn " + sources + ", " + std::to_string(descriptor.sampleRate()) +
         " Hz, GPU Metal";
}

std::vector<float> deinterleaveStereo(std::span<const float> interleaved) {
  // F: frames.
  const size_t F = interleaved.size() / 2;
  std::vector<float> channelMajor = zeroedLargeFloats(2 * F);
  for (size_t i = 0; i < F; ++i) {
    channelMajor[i] = interleaved[2 * i];
    channelMajor[F + i] = interleaved[2 * i + 1];
  }
  return channelMajor;
}

std::vector<float> mixToMono(const demucs::DemucsAudio& stem) {
  // C: channels, F: frames.
  const int64_t C = stem.channels();
  const auto F = static_cast<size_t>(stem.frameCount());
  const std::vector<float>& x = stem.channelMajorSamples();
  std::vector<float> out = zeroedLargeFloats(F);
  for (int64_t c = 0; c < C; ++c) {
    const float* row = x.data() + static_cast<size_t>(c) * F;
    for (size_t j = 0; j < F; ++j) out[j] += row[j];
  }
  if (C > 1) {
    const auto divisor = static_cast<float>(C);
    for (float& v : out) v /= divisor;
  }
  return out;
}

std::string demucsErrorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const demucs::DemucsError& e) {
    return e.printedForm();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "lỗi không rõ";
  }
}

// Runs the network once over a second of silence (which the hybrid transformer pads to its
// training segment) and drops the result: the layers pack their weights into the products'
// layout, and the backend sets up its kernels and tables, on their first call. Done while the
// model loads, that is not paid by the first request; `READY` comes that much later. Only a head
// start: a network that fails here fails the first request the same way, which reports it.
void prepareNetwork(const demucs::DemucsSeparator& separator) noexcept {
  try {
    const int64_t channels = separator.audioChannels(), rate = separator.sampleRate();
    separator.separate(
        demucs::DemucsAudio(std::vector<float>(static_cast<size_t>(channels * rate), 0.0f), channels, rate));
  } catch (...) {
  }
}

void failOnUncaughtWorkItems() {
  dispatch::setUncaughtWorkItemHandler([](std::exception_ptr error) {
    fail("lỗi hàng đợi: " + demucsErrorText(error));
  });
}

void startDemucs(const std::filesystem::path& dir) {
  // Every queued closure of the engine catches its own errors; this is for anything else.
  failOnUncaughtWorkItems();

  std::unique_ptr<demucs::DemucsSeparator> separator;
  try {
    separator = std::make_unique<demucs::DemucsSeparator>("htdemucs", kParameters, dir);
  } catch (...) {
    fail("mở model lỗi: " + demucsErrorText(std::current_exception()));
  }
  log(demucsStartupLine(dir.string(), separator->descriptor()));
  prepareNetwork(*separator);
  // From here on the network runs on the separation queue's thread only.
  mx::release_compute_threads();
  writeReadinessLine();

  // The separator lives for the whole process; the loop thread ends it.
  std::thread([separator = separator.release()] {
    try {
      serveRequests(*separator);
    } catch (...) {
      fail(demucsErrorText(std::current_exception()));
    }
  }).detach();
  dispatch::MainQueue::serveForever();
}

}  // namespace vora
