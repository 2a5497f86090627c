/*
 * Brings a set of repository files into a local cache folder and returns that folder.
 * HubClient::snapshot checks its arguments, then either answers from the cache (offline) or runs
 * an OnlineSnapshot. That run sends a HEAD request per file, turns the headers into a
 * FileMetadata, downloads the blob unless one with that entity tag exists, and links it under the
 * commit's folder. The revision's ref is written last. A HubError from the online run leads to a
 * look in the cache before it is rethrown.
 */
#include "platform/hub/hub_client.h"

#include <unistd.h>

#include <charconv>
#include <optional>

#include "platform/hub/hub_cache.h"
#include "platform/hub/hub_error.h"
#include "platform/hub/hub_http.h"
#include "platform/hub/hub_names.h"

namespace vora::hub {
namespace fs = std::filesystem;
namespace {

struct FileMetadata {
  std::string commit;
  std::string etag;
  // Empty when no usable length was announced; fetchBlob then skips its length comparison.
  std::optional<std::uint64_t> size;
};

// Entity tags arrive quoted and possibly marked weak: W/"abc" -> abc.
std::string bareEtag(std::string etag) {
  if (etag.starts_with("W/")) etag.erase(0, 2);
  // The length test keeps a lone quote, which is both first and last character, from counting as a
  // pair. Unquoted tags pass through as they are.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

std::optional<std::uint64_t> parseSize(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text has to be a number: "12a" stops before the end, while "", "-1" and values past
  // 64 bits set an error code. Each of these counts as no size.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// One online run for one repository. It holds references to the settings, cache and identifier, so
// all three have to outlive it.
class OnlineSnapshot {
 public:
  OnlineSnapshot(const HubSettings& settings, const RepoCache& cache, const std::string& repoId)
      : settings_(settings), cache_(cache), repoId_(repoId) {}

  fs::path run(const std::string& revision, const std::vector<std::string>& files) {
    std::optional<std::string> commit;
    std::vector<std::string> missing;
    for (const auto& file : files) {
      // After the first answer every file is asked for at that commit, so that a revision moving
      // during the snapshot cannot mix files of two commits.
      const auto url = fileUrl(commit.value_or(revision), file);
      const auto head = http_.head(url);
      if (head.status == 404) {
        // A 404 that still names a commit means the revision was resolved and only this file is
        // absent. Without a usable commit the revision itself counts as unknown and the run ends.
        const auto fileCommit = head.header("x-repo-commit");
        if (!fileCommit || !isValidCacheKey(*fileCommit)) {
          throw HubError("Repository '" + repoId_ + "' or revision '" + revision +
                         "' not found at " + settings_.endpoint + " (HTTP 404)");
        }
        commit = commit.value_or(*fileCommit);
        missing.push_back(file);
        continue;
      }
      const auto meta = metadata(head, url);
      commit = commit.value_or(meta.commit);
      fetchBlob(url, meta);
      cache_.linkSnapshotFile(*commit, file, meta.etag);
    }
    // The commit is certain to be set here: snapshot refuses an empty list, and each pass of the
    // loop either sets it or throws.
    for (const auto& file : missing) cache_.markMissing(*commit, file);
    // If every file was a 404, nothing was linked, yet cachedSnapshot accepts a commit only when
    // its folder exists.
    cache_.ensureSnapshotFolder(*commit);
    // Comes last so that a run that throws earlier has not moved the ref to a partly filled
    // commit, which the fallback in snapshot would then read.
    cache_.writeRef(revision, *commit);
    return cache_.snapshotFolder(*commit);
  }

 private:
  std::string fileUrl(const std::string& revision, const std::string& file) const {
    return settings_.endpoint + "/" + repoId_ + "/resolve/" + percentEncode(revision, false) + "/" +
           percentEncode(file, true);
  }

  // A file answer is either the file itself (200) or, for large files, a redirect to their
  // storage whose headers still describe the file.
  FileMetadata metadata(const HubHttp::Head& head, const std::string& url) const {
    const bool redirect = head.status >= 300 && head.status < 400;
    if (head.status != 200 && !redirect) {
      throw HubError("HTTP " + std::to_string(head.status) + " from " + url);
    }
    FileMetadata meta;
    meta.commit = head.header("x-repo-commit").value_or("");
    meta.etag = bareEtag(head.header("x-linked-etag").value_or(head.header("etag").value_or("")));
    // An absent header became "" above, which isValidCacheKey refuses, so missing and malformed
    // values end in the same error.
    if (!isValidCacheKey(meta.commit) || !isValidCacheKey(meta.etag)) {
      throw HubError("The answer from " + url +
                     " does not identify the file (missing or malformed commit or entity tag)");
    }
    meta.size = parseSize(head.header("x-linked-size"));
    // On a redirect, content-length counts the body of the redirect answer rather than the file,
    // so it is used only for a 200.
    if (!meta.size && !redirect) meta.size = parseSize(head.header("content-length"));
    return meta;
  }

  void fetchBlob(const std::string& url, const FileMetadata& meta) {
    std::error_code ec;
    // Blobs are named by entity tag, so an existing one spares the transfer. With the error_code
    // overload a failed lookup reads as false and leads to a download instead of an exception.
    if (fs::is_regular_file(cache_.blobPath(meta.etag), ec)) return;
    auto [fd, temp] = cache_.createBlobTemp(meta.etag);
    std::uint64_t written = 0;
    try {
      written = http_.download(url, fd);
    } catch (...) {
      ::close(fd);
      ::unlink(temp.c_str());
      throw;
    }
    // close can report a write error that the writes themselves did not, so its result decides
    // whether the blob may be committed.
    const bool closed = ::close(fd) == 0;
    if (!closed || (meta.size && written != *meta.size)) {
      ::unlink(temp.c_str());
      // The size is dereferenced only when close succeeded, and then the condition above has
      // already shown that it is set.
      throw HubError(closed ? "Download of " + url + " ended after " + std::to_string(written) +
                                  " of " + std::to_string(*meta.size) + " bytes"
                            : "Cannot write the download of " + url);
    }
    cache_.commitBlob(temp, meta.etag);
  }

  const HubSettings& settings_;
  const RepoCache& cache_;
  const std::string& repoId_;
  HubHttp http_;
};

// Follows the revision's ref to a commit folder without any network use. A null requireFiles skips
// the per-file check, so in offline mode the returned folder may lack some of the requested files.
std::optional<fs::path> cachedSnapshot(const RepoCache& cache, const std::string& revision,
                                       const std::vector<std::string>* requireFiles) {
  const auto commit = cache.readRef(revision);
  if (!commit) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(cache.snapshotFolder(*commit), ec)) return std::nullopt;
  if (requireFiles != nullptr) {
    for (const auto& file : *requireFiles) {
      if (!cache.holdsFile(*commit, file) && !cache.isKnownMissing(*commit, file)) return std::nullopt;
    }
  }
  return cache.snapshotFolder(*commit);
}

}  // namespace

HubClient::HubClient(HubSettings settings) : settings_(std::move(settings)) {}

fs::path HubClient::snapshot(const std::string& repoId, const std::string& revision,
                             const std::vector<std::string>& files) const {
  // These checks come before the cache object and any URL are built, because both are made from
  // these names.
  if (!isValidRepoId(repoId)) {
    throw HubError("Invalid repository identifier '" + repoId +
                   "': expected owner/name made of letters, digits, '.', '_' and '-'");
  }
  if (!isSafeNamePiece(revision)) throw HubError("Invalid revision '" + revision + "'");
  if (files.empty()) throw HubError("No files requested from repository '" + repoId + "'");
  for (const auto& file : files) {
    if (!isValidRepoFilePath(file)) throw HubError("Invalid repository file name '" + file + "'");
  }

  const RepoCache cache(settings_.cacheDir, repoId);
  if (settings_.offline) {
    if (auto folder = cachedSnapshot(cache, revision, nullptr)) return *folder;
    throw HubError("Offline mode is on and repository '" + repoId + "' at revision '" + revision +
                   "' is not in the cache " + settings_.cacheDir.string());
  }
  try {
    OnlineSnapshot online(settings_, cache, repoId);
    return online.run(revision, files);
  } catch (const HubError&) {
    if (auto folder = cachedSnapshot(cache, revision, &files)) return *folder;
    throw;
  }
}

}  // namespace vora::hub
