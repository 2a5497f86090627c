// SeparationMonitor: how a running separation is watched and stopped. It carries an optional
// cancel token and an optional progress handler, and is passed by value from the separator
// through the separation engine into every model call and network stage.
//
// Users of a monitor observe cancellation at their checkpoints (checkpoint() throws
// DemucsError::cancelled once the token is set) and report their stages with report(), which
// calls the handler synchronously on the reporting thread. scoped() maps a callee's 0...1
// progress into the caller's share of the range.
//
// A monitor is a plain value; copies share the token and the handler. The handler may be called
// from any thread, so it must be safe to call from the separation queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "demucs/api/cancel_token.h"

namespace demucs {

// Takes a fraction (0...1 within the monitor's range) and a stage text.
using ProgressHandler = std::function<void(float fraction, const std::string& stage)>;

struct SeparationMonitor {
  std::shared_ptr<DemucsCancelToken> cancelToken;
  ProgressHandler progressHandler;

  SeparationMonitor(std::shared_ptr<DemucsCancelToken> cancelToken = nullptr,
                    ProgressHandler progressHandler = nullptr)
      : cancelToken(std::move(cancelToken)), progressHandler(std::move(progressHandler)) {}

  // A monitor with the same token whose reports (f, stage) reach this monitor's handler as
  // ((end - start) * f + start, stage), in single precision. Without a handler here, the scoped
  // monitor reports nothing. Scoping a scoped monitor composes the mappings.
  SeparationMonitor scoped(float start, float end) const;

  // Throws DemucsError::cancelled when the token is present and set.
  void checkpoint() const;

  // Calls the handler, when there is one, with (fraction, stage) on the calling thread.
  void report(float fraction, const std::string& stage) const;
};

// The same operations on an optional monitor; an absent monitor never cancels and reports
// nothing.
void checkpoint(const std::optional<SeparationMonitor>& monitor);
void report(const std::optional<SeparationMonitor>& monitor, float fraction,
            const std::string& stage);

}  // namespace demucs
