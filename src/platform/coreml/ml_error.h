// MLError: every failure of the model stand-in (compiling, loading, predicting, making arrays).
// Its description is one line of text that names what went wrong; callers print it unchanged.
#pragma once

#include <stdexcept>
#include <string>

namespace coreml {

class MLError : public std::runtime_error {
 public:
  explicit MLError(const std::string& description) : std::runtime_error(description) {}
  std::string description() const { return what(); }
};

}  // namespace coreml
