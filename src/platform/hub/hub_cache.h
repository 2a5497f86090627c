#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vora::hub {

// The on-disk layout of one repository in the shared hub cache:
//   <cacheDir>/models--<owner>--<name>/
//     blobs/<etag>                      file contents, named by the server's entity tag
//     refs/<revision>                   text file holding the commit hash of that revision
//     snapshots/<commit>/<file>         relative symbolic link to ../../blobs/<etag>
//     .no_exist/<commit>/<file>         empty file: <file> is absent at that commit
// Every name used here was checked by the caller (repository identifier and file paths with
// hub_names.h, revision with isSafeNamePiece, commits and etags with isValidCacheKey); names are
// never taken from a server answer unchecked. Writes are atomic renames, so a reader (this process
// or the hub's own tools) sees either the old entry or the complete new one. Keeps nothing open
// between calls; callers may use separate instances from separate threads and processes.
// Every operation that writes throws HubError when the file system refuses.
class RepoCache {
 public:
  RepoCache(std::filesystem::path cacheDir, const std::string& repoId);

  const std::filesystem::path& repoFolder() const { return repoFolder_; }
  std::filesystem::path blobPath(const std::string& etag) const;
  std::filesystem::path snapshotFolder(const std::string& commit) const;

  // The commit recorded for a revision, or nothing when the ref is absent or its content is not a
  // valid cache key.
  std::optional<std::string> readRef(const std::string& revision) const;
  void writeRef(const std::string& revision, const std::string& commit) const;

  // Creates blobs/ and an exclusive temporary file beside the final blob. Returns the open file
  // descriptor (owned by the caller) and its path.
  std::pair<int, std::filesystem::path> createBlobTemp(const std::string& etag) const;
  // Renames a finished temporary file to blobs/<etag>.
  void commitBlob(const std::filesystem::path& temp, const std::string& etag) const;

  // Points snapshots/<commit>/<file> at blobs/<etag> (creating folders, replacing an older link).
  void linkSnapshotFile(const std::string& commit, const std::string& file,
                        const std::string& etag) const;
  void ensureSnapshotFolder(const std::string& commit) const;

  void markMissing(const std::string& commit, const std::string& file) const;
  bool isKnownMissing(const std::string& commit, const std::string& file) const;
  // True when snapshots/<commit>/<file> leads to an existing regular file.
  bool holdsFile(const std::string& commit, const std::string& file) const;

 private:
  std::filesystem::path repoFolder_;
};

}  // namespace vora::hub
