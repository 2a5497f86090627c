#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "support/local_http_server.h"

namespace vora::test {

// One model repository as the model hub serves it, for LocalHttpServer:
//   HEAD|GET /<owner>/<name>/resolve/<main|commit>/<path>
//     small file: 200, ETag "<sha1>", X-Repo-Commit, the body;
//     large file: 302 to <storageBase>/storage/<sha256> with X-Linked-Etag, X-Linked-Size and
//                 X-Repo-Commit (the body then comes from the storage address);
//     absent file: 404 with X-Repo-Commit and X-Error-Code EntryNotFound;
//     other repository or revision: 404 without commit.
// Faults can be switched between requests. Thread-safe: the server thread reads while the test
// thread configures.
class FakeHubRepo {
 public:
  FakeHubRepo(std::string repoId, std::string commit);

  void addFile(const std::string& path, const std::string& content, bool large = false);
  void removeFile(const std::string& path);
  // Base URL of the server that serves this repository (for the large-file redirects).
  void setStorageBase(const std::string& base);
  // Every request is answered with this status (0: no fault).
  void failEveryRequestWith(int status);
  // Bodies of this file break off after half of their bytes; with announceLength false the
  // answer carries no Content-Length, so only the announced file size reveals the cut.
  void cutBodyOf(const std::string& path, bool announceLength = true);
  void clearFaults();

  LocalHttpServer::Handler handler();

  const std::string& commit() const { return commit_; }
  static std::string etagOf(const std::string& content, bool large);

 private:
  struct File {
    std::string content;
    bool large = false;
  };
  HttpReply reply(const HttpRequest& request);

  std::mutex mutex_;
  std::string repoId_;
  std::string commit_;
  std::string storageBase_;
  std::map<std::string, File> files_;
  int failStatus_ = 0;
  std::map<std::string, bool> cutBodies_;  // path -> announce length
};

}  // namespace vora::test
