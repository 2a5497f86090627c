/*
 * Opens a path read-only, checks the type on the opened descriptor rather than on the path, and
 * reads the bytes into a string under a size limit. readRegularFile gets its descriptor from
 * openRegularFile and closes it before it returns or throws a FileReadError.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vora {

int openRegularFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Saved first, because building the message may change errno.
    const int err = errno;
    throw FileReadError("không đọc được " + path.string() + ": " + std::strerror(err), err);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw FileReadError(path.string() + " không phải file thường", 0);
  }
  // Non-blocking was only for the open; a regular file's reads never wait anyway.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string readRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
  const int fd = openRegularFile(path);
  struct stat st;
  // Refuses a large file before reading it; exactly maxBytes is accepted. If fstat fails, the
  // limit in the loop still holds.
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    throw FileReadError(path.string() + " lớn hơn " + std::to_string(maxBytes) + " byte", 0);
  }
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal arrived before any data: nothing was consumed, so read again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw FileReadError("không đọc được " + path.string() + ": " + std::strerror(err), err);
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (text.size() + static_cast<std::size_t>(n) > maxBytes) {
      ::close(fd);
      throw FileReadError(path.string() + " lớn hơn " + std::to_string(maxBytes) + " byte", 0);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace vora
