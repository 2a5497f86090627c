/*
 * Stores downloaded repository files as blobs and exposes them by commit and path through symbolic
 * links. A download goes from createBlobTemp() to commitBlob() and then linkSnapshotFile(), which
 * does not check that the blob exists. Refs and links are likewise prepared under a temporary name
 * and renamed into place, while the markers for absent files are empty and created directly.
 */
#include "platform/hub/hub_cache.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/hub/hub_error.h"
#include "platform/hub/hub_names.h"

namespace vora::hub {
namespace fs = std::filesystem;
namespace {

// Takes the error code as an argument because cleanup calls made before the throw can overwrite
// errno.
[[noreturn]] void throwFileError(const std::string& what, const fs::path& path, int err) {
  throw HubError("Hub cache: cannot " + what + " " + path.string() + ": " + std::strerror(err));
}

void createFolders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throwFileError("create folder", folder, ec.value());
}

// A unique path beside `target`, for writing before an atomic rename.
std::pair<int, fs::path> openTempBeside(const fs::path& target, const std::string& suffix) {
  // Staying in the target's folder keeps the later rename within one file system, where it can be
  // atomic. mkstemps replaces the six X's in place and needs the suffix length to find them.
  std::string pattern = target.string() + ".XXXXXX" + suffix;
  const int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throwFileError("create temporary file beside", target, errno);
  return {fd, fs::path(pattern)};
}

void renameInto(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    ::unlink(from.c_str());
    throwFileError("move into place", to, err);
  }
}

// Writes `text` to `target` through a temporary file and a rename.
void writeAtomically(const fs::path& target, const std::string& text) {
  auto [fd, temp] = openTempBeside(target, ".tmp");
  std::size_t done = 0;
  while (done < text.size()) {
    // write() may accept only part of the text, so the loop resumes at `done`; a signal arriving
    // before any byte was written is simply retried.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      throwFileError("write", temp, err);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so the result is checked before the
  // file replaces the target.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throwFileError("write", temp, err);
  }
  renameInto(temp, target);
}

}  // namespace

RepoCache::RepoCache(fs::path cacheDir, const std::string& repoId) {
  if (!isValidRepoId(repoId)) throw HubError("Invalid repository identifier '" + repoId + "'");
  // "owner/name" becomes the folder "models--owner--name".
  const auto slash = repoId.find('/');
  repoFolder_ = std::move(cacheDir) /
                ("models--" + repoId.substr(0, slash) + "--" + repoId.substr(slash + 1));
}

fs::path RepoCache::blobPath(const std::string& etag) const { return repoFolder_ / "blobs" / etag; }

fs::path RepoCache::snapshotFolder(const std::string& commit) const {
  return repoFolder_ / "snapshots" / commit;
}

std::optional<std::string> RepoCache::readRef(const std::string& revision) const {
  std::ifstream in(repoFolder_ / "refs" / revision, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  std::string commit = text.str();
  // Refs written by other tools may end in a newline, which would otherwise make the commit fail
  // the check below.
  while (!commit.empty() && (commit.back() == '\n' || commit.back() == '\r' || commit.back() == ' ')) {
    commit.pop_back();
  }
  if (!isValidCacheKey(commit)) return std::nullopt;
  return commit;
}

void RepoCache::writeRef(const std::string& revision, const std::string& commit) const {
  // An absent or invalid ref reads as nullopt, which never equals a commit, so it is written anew.
  if (readRef(revision) == commit) return;
  createFolders(repoFolder_ / "refs");
  writeAtomically(repoFolder_ / "refs" / revision, commit);
}

std::pair<int, fs::path> RepoCache::createBlobTemp(const std::string& etag) const {
  createFolders(repoFolder_ / "blobs");
  return openTempBeside(blobPath(etag), ".incomplete");
}

// `temp` must lie in the same file system as blobs/, as a path from createBlobTemp() does. An
// existing blob of that name is replaced, and on failure the temporary file is removed.
void RepoCache::commitBlob(const fs::path& temp, const std::string& etag) const {
  renameInto(temp, blobPath(etag));
}

void RepoCache::linkSnapshotFile(const std::string& commit, const std::string& file,
                                 const std::string& etag) const {
  const fs::path link = snapshotFolder(commit) / file;
  createFolders(link.parent_path());
  // Relative, so that the cache can be moved as a whole: one ".." per folder below the repo folder.
  fs::path target;
  // "a/b.txt" has two components, so three steps lead from snapshots/<commit>/a up to the
  // repository folder, giving ../../../blobs/<etag>.
  for (auto depth = std::distance(fs::path(file).begin(), fs::path(file).end()) + 1; depth > 0;
       --depth) {
    target /= "..";
  }
  target = target / "blobs" / etag;

  std::error_code ec;
  // A link that already has this exact target is kept; an error while looking counts as no match
  // and leads to a new link.
  if (fs::is_symlink(link, ec) && fs::read_symlink(link, ec) == target) return;

  // Make the link under a temporary name, then rename it over any older entry.
  auto [fd, temp] = openTempBeside(link, ".tmp");
  ::close(fd);
  ::unlink(temp.c_str());
  // symlink() refuses a name that exists, so the placeholder file had to be removed first.
  if (::symlink(target.c_str(), temp.c_str()) != 0) throwFileError("link", temp, errno);
  // rename() replaces the link itself and does not follow it, so the blob an older link points to
  // stays untouched.
  renameInto(temp, link);
}

void RepoCache::ensureSnapshotFolder(const std::string& commit) const {
  createFolders(snapshotFolder(commit));
}

void RepoCache::markMissing(const std::string& commit, const std::string& file) const {
  const fs::path marker = repoFolder_ / ".no_exist" / commit / file;
  createFolders(marker.parent_path());
  // Without O_EXCL, marking the same file twice succeeds.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throwFileError("create", marker, errno);
  ::close(fd);
}

bool RepoCache::isKnownMissing(const std::string& commit, const std::string& file) const {
  std::error_code ec;
  // A failed lookup counts as not known to be missing.
  return fs::exists(repoFolder_ / ".no_exist" / commit / file, ec);
}

bool RepoCache::holdsFile(const std::string& commit, const std::string& file) const {
  std::error_code ec;
  // The check follows the link, so a link whose blob is gone yields false.
  return fs::is_regular_file(snapshotFolder(commit) / file, ec);
}

}  // namespace vora::hub
