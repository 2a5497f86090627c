// Capturing what this process writes to standard error (descriptor 2) while a routine runs.
#pragma once

#include <functional>
#include <string>

namespace vora::test {

// Runs body with descriptor 2 pointed at a temporary file and returns everything written there.
// Descriptor 2 is restored also when body throws (the exception is passed on). Not for use from
// several threads at once.
std::string captureStderr(const std::function<void()>& body);

}  // namespace vora::test
