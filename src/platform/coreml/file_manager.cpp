#include "platform/coreml/file_manager.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace coreml {

bool fileExistsAtPath(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void moveItem(const std::filesystem::path& at, const std::filesystem::path& to) {
  int rc = ::renameat2(AT_FDCWD, at.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) {
    // File systems without no-replace renames: test first (a small race, never a replacement
    // of a complete cache by rename's directory rules, since those only replace empty ones).
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) {
      errno = EEXIST;
    } else {
      rc = ::rename(at.c_str(), to.c_str());
    }
  }
  if (rc != 0) {
    const int e = errno;
    throw FileError("cannot move " + at.string() + " to " + to.string() + ": " + std::strerror(e));
  }
}

}  // namespace coreml
