#pragma once

#include <stdexcept>
#include <string>

namespace vora::hub {

// Every failure of the hub client: bad arguments, transport and HTTP failures, unusable server
// answers, cache writes. what() is one English line that can be shown to the user as it stands.
class HubError : public std::runtime_error {
 public:
  explicit HubError(const std::string& description) : std::runtime_error(description) {}
};

}  // namespace vora::hub
