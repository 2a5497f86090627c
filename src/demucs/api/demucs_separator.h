// DemucsSeparator: the public entry point of the separation engine. One separator serves one
// model name of the registry; it separates audio synchronously on the caller's thread, or
// asynchronously on the process-wide serial separation queue with progress and completion
// delivered on the main queue.
//
// Before the engine runs, the audio is brought to the registry entry's channel count
// (AudioDSP::remixChannels) and rate (linear_resampler.h); the engine's output is then cut into
// one DemucsAudio per source name of the entry, at the entry's channel count and rate (a name
// listed twice keeps the later stem). Nothing converts the stems back to the input's format.
//
// Lifetime and threads: a separator is usable from construction until it is destroyed; queued
// separations share its state, so destroying the separator while they wait is safe. All
// asynchronous separations of the process, from every separator, run one at a time on the
// separation queue in submission order. The separator is not copyable. parameters() may be
// replaced from any thread; each separation reads them once, when its core separation starts.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "demucs/api/cancel_token.h"
#include "demucs/api/demucs_audio.h"
#include "demucs/api/model_descriptor.h"
#include "demucs/api/separation_outcome.h"
#include "demucs/api/separation_parameters.h"
#include "demucs/api/separation_progress.h"
#include "demucs/api/separation_result.h"
#include "demucs/engine/progress_scheduler.h"
#include "demucs/engine/stem_separation_model.h"

namespace demucs {

// Called once per asynchronous separation, on the main queue, with its result or its error.
using DemucsCompletion = std::function<void(const DemucsSeparationOutcome&)>;

class DemucsSeparator {
 public:
  // Fails with the first failing step, leaving no separator:
  //   1. DemucsModelRegistry::descriptor(modelName): DemucsError::unknownModel;
  //   2. parameters.validated(): DemucsError::invalidParameter (the validated value is kept);
  //   3. DemucsModelFactory::makeModel(descriptor, modelDirectory): its errors unchanged (folder
  //      search, hub download without time limit, configuration, weights);
  //   4. a model with fewer sources than the registry entry names:
  //      DemucsError::unsupportedModelBackend.
  // Blocks the calling thread for the whole model build.
  DemucsSeparator(std::string modelName, DemucsSeparationParameters parameters,
                  const std::optional<std::filesystem::path>& modelDirectory);

  // The same steps with a model given in place of step 3 (`model` must not be null:
  // std::invalid_argument). Progress reports and completions go through `scheduler`.
  DemucsSeparator(std::string modelName, DemucsSeparationParameters parameters,
                  std::shared_ptr<StemSeparationModel> model,
                  std::shared_ptr<ProgressScheduler> scheduler = ProgressScheduler::mainQueue());

  ~DemucsSeparator();
  DemucsSeparator(const DemucsSeparator&) = delete;
  DemucsSeparator& operator=(const DemucsSeparator&) = delete;

  const std::string& modelName() const noexcept;
  // The registry entry of modelName().
  const DemucsModelDescriptor& descriptor() const noexcept;
  const std::shared_ptr<StemSeparationModel>& model() const noexcept;
  int64_t sampleRate() const noexcept { return descriptor().sampleRate(); }
  int64_t audioChannels() const noexcept { return descriptor().audioChannels(); }
  const std::vector<std::string>& sources() const noexcept { return descriptor().sourceNames(); }

  DemucsSeparationParameters parameters() const;
  // Replaces the parameters unchecked; a bad value fails the next separation.
  void setParameters(const DemucsSeparationParameters& parameters);
  // Replaces the parameters when validated() passes; otherwise throws its
  // DemucsError::invalidParameter and keeps the old ones.
  void updateParameters(const DemucsSeparationParameters& parameters);

  // Synchronous, on the calling thread, with no progress and no cancellation. Throws
  // DemucsError::invalidParameter (parameters replaced by bad values), DemucsError::invalidAudioData
  // (a resample too large), the engine's and the model's errors unchanged.
  DemucsSeparationResult separate(const DemucsAudio& audio) const;
  // Reads the file with AudioIO::loadAudio (its errors propagate), then as above.
  DemucsSeparationResult separate(const std::filesystem::path& fileAt) const;

  // Queues the separation and returns at once; never throws for the separation's sake. On the
  // main queue: `progress` (when given) zero or more times, then `completion` exactly once
  // with the result or the error (DemucsError::cancelled when `cancelToken` is set before or
  // during the run). With interpolateProgress, reports are smoothed by a ProgressInterpolator
  // that is stopped before the completion is posted; otherwise each report is passed on with
  // its elapsed time. Any exception of the work, also one that is not a DemucsError (an array
  // layer error, an allocation failure), becomes the completion's error.
  void separate(DemucsAudio audio, std::shared_ptr<DemucsCancelToken> cancelToken,
                bool interpolateProgress, DemucsProgressCallback progress,
                DemucsCompletion completion) const;
  // The same for a file, read inside the work item: the interpolator (when asked for) is made
  // before the file is read; a reading error stops it and completes with that error, with no
  // progress reported. Direct reports count their elapsed time from the end of the reading.
  void separate(std::filesystem::path fileAt, std::shared_ptr<DemucsCancelToken> cancelToken,
                bool interpolateProgress, DemucsProgressCallback progress,
                DemucsCompletion completion) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace demucs
