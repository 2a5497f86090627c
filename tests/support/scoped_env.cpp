/*
 * Each change first saves the variable's prior state in a map, which the destructor writes back.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace vora::test {

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    // An empty optional marks a variable that was absent, not one set to "".
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  // A repeated change must not overwrite the value saved before the first.
  if (saved_.contains(name)) return;
  const char* current = std::getenv(name.c_str());
  saved_[name] = current ? std::optional<std::string>(current) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

}  // namespace vora::test
