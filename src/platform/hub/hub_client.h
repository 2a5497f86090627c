#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/hub/hub_settings.h"

namespace vora::hub {

// Fetches named files of a model repository into the shared hub cache (layout in hub_cache.h).
// Stateless apart from its settings; create one per call or share one between threads.
class HubClient {
 public:
  explicit HubClient(HubSettings settings = HubSettings::fromEnvironment());

  const HubSettings& settings() const { return settings_; }

  // Places every file of `files` that exists in repository `repoId` at `revision` into the
  // snapshot folder of the revision's commit and returns that folder; files the repository does
  // not have are skipped (and remembered as absent). Files already in the cache under the same
  // entity tag are not downloaded again. Each download goes to a temporary file that is renamed
  // into place once complete, so an interrupted transfer never leaves a partial file under a
  // cache name.
  //
  // Offline (settings().offline): no network; returns the cached snapshot folder of the revision.
  // When the online attempt fails (no connection, an HTTP error, an unusable answer) and the cached
  // snapshot of the revision holds every requested file, present or known absent, that snapshot is
  // returned instead.
  //
  // repoId must be owner/name (hub_names.h), revision a safe name piece, every file a valid
  // repository file path, and `files` not empty. Throws HubError with a one-line description on
  // bad arguments and on any failure not covered by the cache. Blocks the calling thread until done.
  std::filesystem::path snapshot(const std::string& repoId, const std::string& revision,
                                 const std::vector<std::string>& files) const;

 private:
  HubSettings settings_;
};

}  // namespace vora::hub
