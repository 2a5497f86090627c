#include "stream/descriptor_io.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vora::detail {

namespace {
// One call never asks for more than this: some kernels refuse counts above SSIZE_MAX and
// cap a single transfer a little below 2 GiB anyway.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;
}  // namespace

bool writeAll(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, std::min(size, kMaxTransfer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool readAll(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, std::min(size, kMaxTransfer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void enlargePipe(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  constexpr int kPipeBytes = 1 << 20;
  if (fcntl(fd, F_GETPIPE_SZ) < kPipeBytes) (void)fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
}

}  // namespace vora::detail
