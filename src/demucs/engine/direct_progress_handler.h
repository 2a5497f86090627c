// The direct progress handler: passes every engine report on to the caller's callback on the
// main queue, with the elapsed time and the remaining-time estimate. No filtering: repeats and
// values that go backwards are passed on too.
#pragma once

#include <memory>

#include "demucs/api/separation_progress.h"
#include "demucs/engine/progress_scheduler.h"
#include "demucs/engine/separation_monitor.h"

namespace demucs {

// Returns an empty handler when `callback` is empty. Otherwise reads the start time now and
// returns a handler (callable from any thread) that, per report, reads the clock and posts the
// callback with a DemucsSeparationProgress to the scheduler's main queue.
ProgressHandler makeDirectProgressHandler(
    DemucsProgressCallback callback,
    std::shared_ptr<ProgressScheduler> scheduler = ProgressScheduler::mainQueue());

}  // namespace demucs
