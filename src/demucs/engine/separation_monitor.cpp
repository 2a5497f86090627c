/*
 * Passes progress and cancellation on to an optional handler and token; where one is absent, the
 * matching call does nothing. Scoping wraps the handler in a closure, so nested scopes apply their
 * mappings from the innermost outwards.
 */
#include "demucs/engine/separation_monitor.h"

#include "demucs/api/demucs_error.h"

namespace demucs {

SeparationMonitor SeparationMonitor::scoped(float start, float end) const {
  if (!progressHandler) return SeparationMonitor(cancelToken, nullptr);
  // The closure owns a copy of the handler, so it doesn't depend on this monitor's lifetime. With
  // scoped(0.2, 0.6), a report of 0.5 arrives as 0.4.
  return SeparationMonitor(cancelToken, [parent = progressHandler, start, end](
                                            float fraction, const std::string& stage) {
    const float range = end - start;
    const float scaled = range * fraction;
    parent(scaled + start, stage);
  });
}

void SeparationMonitor::checkpoint() const {
  if (cancelToken && cancelToken->isCancelled()) throw DemucsError::cancelled();
}

void SeparationMonitor::report(float fraction, const std::string& stage) const {
  if (progressHandler) progressHandler(fraction, stage);
}

void checkpoint(const std::optional<SeparationMonitor>& monitor) {
  if (monitor) monitor->checkpoint();
}

void report(const std::optional<SeparationMonitor>& monitor, float fraction,
            const std::string& stage) {
  if (monitor) monitor->report(fraction, stage);
}

}  // namespace demucs
