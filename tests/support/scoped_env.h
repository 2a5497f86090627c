#pragma once

#include <map>
#include <optional>
#include <string>

namespace vora::test {

// Sets or clears environment variables for the lifetime of the object and restores the previous
// values afterwards. Not thread-safe (the environment is process-wide): use from the test thread.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vora::test
