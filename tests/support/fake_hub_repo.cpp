/*
 * Answers HTTP requests for one in-memory model repository. The function from handler() passes
 * each request to reply(), which looks for a forced failure first, then the storage route, then
 * the repository route. A small file comes back directly, while a large one takes two requests: a
 * redirect named after its SHA-256, then the storage address that finds the file by that hash. The
 * setters and reply() share one mutex, so a fault applies from the next request on.
 */
#include "support/fake_hub_repo.h"

#include <openssl/evp.h>

namespace vora::test {
namespace {

// Two characters per byte, high half first, so byte 0x0f becomes "0f" and a 20-byte SHA-1 digest
// gives 40 characters.
std::string hexDigest(const std::string& content, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(content.data(), content.size(), digest, &length, md, nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

HttpReply notFound(const std::string& errorCode, const std::string& commit) {
  HttpReply reply;
  reply.status = 404;
  reply.body = "not found";
  reply.headers.emplace_back("X-Error-Code", errorCode);
  if (!commit.empty()) reply.headers.emplace_back("X-Repo-Commit", commit);
  return reply;
}

}  // namespace

FakeHubRepo::FakeHubRepo(std::string repoId, std::string commit)
    : repoId_(std::move(repoId)), commit_(std::move(commit)) {}

void FakeHubRepo::addFile(const std::string& path, const std::string& content, bool large) {
  std::lock_guard lock(mutex_);
  files_[path] = File{content, large};
}

void FakeHubRepo::removeFile(const std::string& path) {
  std::lock_guard lock(mutex_);
  files_.erase(path);
}

void FakeHubRepo::setStorageBase(const std::string& base) {
  std::lock_guard lock(mutex_);
  storageBase_ = base;
}

void FakeHubRepo::failEveryRequestWith(int status) {
  std::lock_guard lock(mutex_);
  failStatus_ = status;
}

void FakeHubRepo::cutBodyOf(const std::string& path, bool announceLength) {
  std::lock_guard lock(mutex_);
  cutBodies_[path] = announceLength;
}

void FakeHubRepo::clearFaults() {
  std::lock_guard lock(mutex_);
  failStatus_ = 0;
  cutBodies_.clear();
}

std::string FakeHubRepo::etagOf(const std::string& content, bool large) {
  return hexDigest(content, large ? EVP_sha256() : EVP_sha1());
}

LocalHttpServer::Handler FakeHubRepo::handler() {
  // The function holds a bare pointer to this object, so the repository must outlive the server
  // that calls it.
  return [this](const HttpRequest& request) { return reply(request); };
}

HttpReply FakeHubRepo::reply(const HttpRequest& request) {
  // Held for the whole answer, so the setters, which take the same non-recursive mutex, must not
  // be called from here on.
  std::lock_guard lock(mutex_);
  if (failStatus_ != 0) {
    HttpReply failure;
    failure.status = failStatus_;
    failure.body = "server error";
    return failure;
  }
  auto applyCut = [this](HttpReply& reply, const std::string& path) {
    if (const auto it = cutBodies_.find(path); it != cutBodies_.end()) {
      // Integer division: a 5-byte body stops after 2 bytes, and a 1-byte body sends none.
      reply.cutAfter = reply.body.size() / 2;
      reply.announceLength = it->second;
    }
  };

  static const std::string storagePrefix = "/storage/";
  if (request.target.starts_with(storagePrefix)) {
    const auto etag = request.target.substr(storagePrefix.size());
    for (const auto& [path, file] : files_) {
      if (file.large && etagOf(file.content, true) == etag) {
        HttpReply reply;
        reply.body = file.content;
        // A HEAD answer has no body to cut, and skipping it keeps its Content-Length even when the
        // cut hides the length.
        if (request.method == "GET") applyCut(reply, path);
        return reply;
      }
    }
    return notFound("EntryNotFound", "");
  }

  const std::string repoPrefix = "/" + repoId_ + "/resolve/";
  if (!request.target.starts_with(repoPrefix)) return notFound("RepositoryNotFound", "");
  const auto rest = request.target.substr(repoPrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return notFound("EntryNotFound", commit_);
  // Only the first slash splits, so "main/sub/a.json" gives revision "main" and path "sub/a.json".
  const auto revision = rest.substr(0, slash);
  const auto path = rest.substr(slash + 1);
  if (revision != "main" && revision != commit_) return notFound("RevisionNotFound", "");
  const auto it = files_.find(path);
  if (it == files_.end()) return notFound("EntryNotFound", commit_);

  const File& file = it->second;
  HttpReply reply;
  reply.headers.emplace_back("X-Repo-Commit", commit_);
  if (file.large) {
    const auto etag = etagOf(file.content, true);
    // A cut is not applied to the redirect; it takes effect on the GET of the storage address.
    reply.status = 302;
    reply.headers.emplace_back("Location", storageBase_ + storagePrefix + etag);
    reply.headers.emplace_back("X-Linked-Etag", "\"" + etag + "\"");
    reply.headers.emplace_back("X-Linked-Size", std::to_string(file.content.size()));
    return reply;
  }
  reply.headers.emplace_back("ETag", "\"" + etagOf(file.content, false) + "\"");
  reply.body = file.content;
  if (request.method == "GET") applyCut(reply, path);
  return reply;
}

}  // namespace vora::test
