#pragma once

#include <filesystem>
#include <string>

namespace vora::hub {

// Where the hub client talks to and where it keeps its cache. The defaults and the environment
// variables are those the model hub's own tools use, so that both share one cache.
struct HubSettings {
  std::string endpoint;           // base URL without a trailing "/"
  std::filesystem::path cacheDir; // folder holding one "models--owner--name" folder per repository
  bool offline = false;           // never touch the network, answer from the cache only

  // Reads the process environment:
  // - endpoint: HF_ENDPOINT when set and not empty, else defaultEndpoint;
  // - cacheDir: HF_HUB_CACHE, else HUGGINGFACE_HUB_CACHE, else HF_HOME + "/hub", else
  //   ($XDG_CACHE_HOME, else $HOME/.cache) + "/huggingface/hub"; a leading "~/" means $HOME;
  // - offline: HF_HUB_OFFLINE is "1", "ON", "YES" or "TRUE" in any letter case.
  // Empty variables count as unset. Reads the environment only; creates nothing.
  static HubSettings fromEnvironment();
};

inline constexpr const char* defaultEndpoint = "https://huggingface.co";

}  // namespace vora::hub
