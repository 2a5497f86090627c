/*
 * Builds the client's settings from environment variables, taking the first one set in a fixed
 * order and falling back to defaults. envValue treats empty variables as unset, and expandHome
 * resolves a leading "~" in folder values through homeFolder.
 */
#include "platform/hub/hub_settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace vora::hub {
namespace {

std::optional<std::string> envValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::filesystem::path homeFolder() {
  if (auto home = envValue("HOME")) return *home;
  // Used when HOME is unset or empty: the user database supplies the folder for the real user id,
  // and "/" remains if it has no entry.
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/";
}

std::filesystem::path expandHome(const std::string& value) {
  if (value == "~") return homeFolder();
  // Both characters are dropped because a right-hand side starting with "/" would replace the home
  // folder instead of extending it. Forms such as "~name/x" are left unchanged.
  if (value.starts_with("~/")) return homeFolder() / value.substr(2);
  return value;
}

bool isTruthy(std::string value) {
  for (char& c : value) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return value == "1" || value == "ON" || value == "YES" || value == "TRUE";
}

}  // namespace

HubSettings HubSettings::fromEnvironment() {
  HubSettings settings;
  settings.endpoint = envValue("HF_ENDPOINT").value_or(defaultEndpoint);
  while (settings.endpoint.size() > 1 && settings.endpoint.back() == '/') {
    settings.endpoint.pop_back();
  }

  if (auto cache = envValue("HF_HUB_CACHE")) {
    settings.cacheDir = expandHome(*cache);
  } else if (auto legacy = envValue("HUGGINGFACE_HUB_CACHE")) {
    settings.cacheDir = expandHome(*legacy);
  } else if (auto hfHome = envValue("HF_HOME")) {
    // Only this variable names a parent folder, so "hub" is appended; the two above are taken as
    // the cache folder itself.
    settings.cacheDir = expandHome(*hfHome) / "hub";
  } else {
    const std::filesystem::path cacheHome =
        envValue("XDG_CACHE_HOME") ? expandHome(*envValue("XDG_CACHE_HOME")) : homeFolder() / ".cache";
    settings.cacheDir = cacheHome / "huggingface" / "hub";
  }

  if (auto offline = envValue("HF_HUB_OFFLINE")) settings.offline = isTruthy(*offline);
  return settings;
}

}  // namespace vora::hub
