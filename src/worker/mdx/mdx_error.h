// MdxError: the MDX-Net model's own error, one text that is also its printed form.
#pragma once

#include <exception>
#include <string>

namespace vora {

class MdxError : public std::exception {
 public:
  explicit MdxError(std::string description) : description(std::move(description)) {}
  const char* what() const noexcept override { return description.c_str(); }

  std::string description;
};

}  // namespace vora
