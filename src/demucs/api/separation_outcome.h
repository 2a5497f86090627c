// DemucsSeparationOutcome: what an asynchronous separation completes with, either its result or
// the error that ended it. An immutable value; copies share the result's buffers.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include "demucs/api/separation_result.h"

namespace demucs {

class DemucsSeparationOutcome {
 public:
  explicit DemucsSeparationOutcome(DemucsSeparationResult result) : result_(std::move(result)) {}
  // `error` must not be null.
  explicit DemucsSeparationOutcome(std::exception_ptr error) : error_(std::move(error)) {}

  bool succeeded() const noexcept { return result_.has_value(); }
  // The result; rethrows the error when the separation failed.
  const DemucsSeparationResult& result() const {
    if (!result_) std::rethrow_exception(error_);
    return *result_;
  }
  // The error; null when the separation succeeded.
  const std::exception_ptr& error() const noexcept { return error_; }

 private:
  std::optional<DemucsSeparationResult> result_;
  std::exception_ptr error_;
};

}  // namespace demucs
