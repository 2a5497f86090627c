// Errors of the layer library.
#pragma once

#include <stdexcept>
#include <string>

namespace nn {

// Invalid construction arguments, a refused quantisation, or a failed weight update.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A weight update that cannot be applied. `key()` is the dotted tensor name at fault; the text
// names it as well.
class UpdateError : public Error {
 public:
  UpdateError(std::string key, const std::string& what) : Error(what), key_(std::move(key)) {}
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

}  // namespace nn
