#include "demucs/api/demucs_separator.h"

#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "demucs/api/demucs_error.h"
#include "demucs/api/model_registry.h"
#include "demucs/api/stem_cut.h"
#include "demucs/engine/audio_dsp.h"
#include "demucs/engine/direct_progress_handler.h"
#include "demucs/engine/linear_resampler.h"
#include "demucs/engine/progress_interpolator.h"
#include "demucs/engine/separation_engine.h"
#include "demucs/engine/separation_monitor.h"
#include "demucs/io/audio_io.h"
#include "mx/transforms.h"
#include "platform/dispatch/semaphore.h"
#include "platform/dispatch/serial_queue.h"

namespace demucs {
namespace {

// The one serial queue of every asynchronous separation in the process. Created with the first
// separator (thread-safe static initialisation) and never destroyed, since work may still be
// queued when the process ends.
vora::dispatch::SerialQueue& separationQueue() {
  static vora::dispatch::SerialQueue* queue = [] {
    auto* q = new vora::dispatch::SerialQueue("com.vora.demucs.separation");
    // Its compute threads are set up ahead of the first separation (mx/transforms.h), and before
    // this returns: a process that ended while they start would tear the backend down under them.
    vora::dispatch::Semaphore ready(0);
    q->async([&ready] {
      try {
        mx::prepare_compute_threads();
      } catch (...) {
        // Only an early start: the first separation sets up whatever is still missing.
      }
      ready.signal();
    });
    ready.wait();
    return q;
  }();
  return *queue;
}

void checkSourceCount(const std::string& modelName, const DemucsModelDescriptor& entry,
                      int64_t modelSources) {
  const auto named = static_cast<int64_t>(entry.sourceNames().size());
  if (modelSources < named) {
    throw DemucsError::unsupportedModelBackend(
        "model '" + modelName + "' gives " + std::to_string(modelSources) + " sources, but its registry entry names " +
        std::to_string(named));
  }
}

// Calls the completion, if any, with the outcome on the scheduler's main queue.
void postCompletion(ProgressScheduler& scheduler, DemucsCompletion completion, DemucsSeparationOutcome outcome) {
  if (!completion) return;
  scheduler.post([completion = std::move(completion), outcome = std::move(outcome)] { completion(outcome); });
}

// A progress handler that feeds the interpolator.
ProgressHandler feeding(ProgressInterpolator interpolator) {
  return [interpolator = std::move(interpolator)](float fraction, const std::string& stage) mutable {
    interpolator.onProgress(fraction, stage);
  };
}

}  // namespace

struct DemucsSeparator::State {
  State(std::string name, DemucsModelDescriptor entry, DemucsSeparationParameters checked,
        std::shared_ptr<StemSeparationModel> separationModel, std::shared_ptr<ProgressScheduler> progressScheduler)
      : modelName(std::move(name)), descriptor(std::move(entry)), model(std::move(separationModel)),
        scheduler(std::move(progressScheduler)), parameters(checked) {}

  const std::string modelName;
  const DemucsModelDescriptor descriptor;
  const std::shared_ptr<StemSeparationModel> model;
  const std::shared_ptr<ProgressScheduler> scheduler;

  // Callers may replace the parameters while a queued separation reads them.
  mutable std::mutex parametersLock;
  DemucsSeparationParameters parameters;

  DemucsSeparationParameters currentParameters() const {
    std::lock_guard<std::mutex> guard(parametersLock);
    return parameters;
  }

  DemucsSeparationResult separate(const DemucsAudio& audio, const std::optional<SeparationMonitor>& monitor) const {
    const DemucsSeparationParameters v = currentParameters().validated();
    checkpoint(monitor);

    // C: the entry's channel count, F: frames, rate: the entry's sample rate.
    const int64_t C = descriptor.audioChannels();
    const int64_t rate = descriptor.sampleRate();
    int64_t F = audio.frameCount();
    // Audio already in the entry's format shares its samples with the input: a long track is
    // held once, not twice.
    DemucsAudio input = audio;
    if (audio.channels() != C || audio.sampleRate() != rate) {
      std::vector<float> prepared = AudioDSP::remixChannels(audio.channelMajorSamples(), audio.channels(), C, F);
      if (audio.sampleRate() != rate) {
        std::vector<float> resampled = resampleLinear(prepared, C, F, audio.sampleRate(), rate);
        F = resampledFrameCount(F, C, audio.sampleRate(), rate);
        prepared = std::move(resampled);
      }
      input = DemucsAudio(std::move(prepared), C, rate);
    }

    if (monitor) {
      monitor->checkpoint();
      monitor->report(0.0f, "Starting separation");
    }
    // One buffer per source, so that the stems take the engine's buffers over.
    std::vector<std::vector<float>> sources =
        SeparationEngine(model, v, monitor).separateSources(input.channelMajorSamples(), C, F, rate);
    if (monitor) {
      monitor->checkpoint();
      monitor->report(1.0f, "Complete");
    }

    // The engine's output holds the model's own sources; the entry's names take them from the
    // start, and a model that gives fewer than the entry names is refused, never read past.
    std::map<std::string, DemucsAudio> stems = cutStems(std::move(sources), descriptor.sourceNames(), C, F, rate);
    return DemucsSeparationResult(std::move(input), std::move(stems));
  }

  // The body of a queued separation, on the separation queue. `read` yields the audio (the file
  // variant reads its file there). Everything thrown becomes the completion's error; the
  // completion is posted after the interpolator's stop, through the same scheduler as the
  // reports, so it follows every one of them.
  void runQueued(const std::function<DemucsAudio()>& read, const std::shared_ptr<DemucsCancelToken>& cancelToken,
                 bool interpolateProgress, const DemucsProgressCallback& progress, DemucsCompletion completion) const {
    std::optional<ProgressInterpolator> interpolator;
    std::optional<DemucsSeparationOutcome> outcome;
    try {
      // The interpolator's clock starts before the audio is read, the direct handler's after.
      if (progress && interpolateProgress) interpolator.emplace(progress, scheduler);
      const DemucsAudio audio = read();
      ProgressHandler handler;
      if (interpolator) {
        handler = feeding(*interpolator);
      } else if (progress) {
        handler = makeDirectProgressHandler(progress, scheduler);
      }
      outcome.emplace(separate(audio, SeparationMonitor(cancelToken, std::move(handler))));
    } catch (...) {
      outcome.emplace(std::current_exception());
    }
    if (interpolator) interpolator->stop();
    postCompletion(*scheduler, std::move(completion), std::move(*outcome));
  }
};

DemucsSeparator::DemucsSeparator(std::string modelName, DemucsSeparationParameters parameters,
                                 std::shared_ptr<StemSeparationModel> model,
                                 std::shared_ptr<ProgressScheduler> scheduler) {
  DemucsModelDescriptor entry = DemucsModelRegistry::descriptor(modelName);
  const DemucsSeparationParameters checked = parameters.validated();
  if (!model) throw std::invalid_argument("DemucsSeparator needs a model");
  if (!scheduler) throw std::invalid_argument("DemucsSeparator needs a progress scheduler");
  checkSourceCount(modelName, entry, static_cast<int64_t>(model->descriptor().sourceNames().size()));
  state_ = std::make_shared<State>(std::move(modelName), std::move(entry), checked, std::move(model),
                                   std::move(scheduler));
  separationQueue();  // started now, so that its threads are ready before the first separation
}

DemucsSeparator::~DemucsSeparator() = default;

const std::string& DemucsSeparator::modelName() const noexcept { return state_->modelName; }
const DemucsModelDescriptor& DemucsSeparator::descriptor() const noexcept { return state_->descriptor; }
const std::shared_ptr<StemSeparationModel>& DemucsSeparator::model() const noexcept { return state_->model; }

DemucsSeparationParameters DemucsSeparator::parameters() const { return state_->currentParameters(); }

void DemucsSeparator::setParameters(const DemucsSeparationParameters& parameters) {
  std::lock_guard<std::mutex> guard(state_->parametersLock);
  state_->parameters = parameters;
}

void DemucsSeparator::updateParameters(const DemucsSeparationParameters& parameters) {
  const DemucsSeparationParameters checked = parameters.validated();
  std::lock_guard<std::mutex> guard(state_->parametersLock);
  state_->parameters = checked;
}

DemucsSeparationResult DemucsSeparator::separate(const DemucsAudio& audio) const {
  return state_->separate(audio, std::nullopt);
}

DemucsSeparationResult DemucsSeparator::separate(const std::filesystem::path& fileAt) const {
  return state_->separate(AudioIO::loadAudio(fileAt), std::nullopt);
}

void DemucsSeparator::separate(DemucsAudio audio, std::shared_ptr<DemucsCancelToken> cancelToken,
                               bool interpolateProgress, DemucsProgressCallback progress,
                               DemucsCompletion completion) const {
  separationQueue().async([state = state_, audio = std::move(audio), cancelToken = std::move(cancelToken),
                           interpolateProgress, progress = std::move(progress),
                           completion = std::move(completion)]() mutable {
    state->runQueued([&audio] { return audio; }, cancelToken, interpolateProgress, progress, std::move(completion));
  });
}

void DemucsSeparator::separate(std::filesystem::path fileAt, std::shared_ptr<DemucsCancelToken> cancelToken,
                               bool interpolateProgress, DemucsProgressCallback progress,
                               DemucsCompletion completion) const {
  separationQueue().async([state = state_, fileAt = std::move(fileAt), cancelToken = std::move(cancelToken),
                           interpolateProgress, progress = std::move(progress),
                           completion = std::move(completion)]() mutable {
    state->runQueued([&fileAt] { return AudioIO::loadAudio(fileAt); }, cancelToken, interpolateProgress, progress,
                     std::move(completion));
  });
}

}  // namespace demucs
