/*
 * Redirects descriptor 2 to a temporary file around a callback, then reads the file back and
 * deletes it.
 */
#include "support/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vora::test {

std::string captureStderr(const std::function<void()>& body) {
  // Text already buffered must reach the original destination before the switch.
  std::fflush(stderr);
  char name[] = "/tmp/vora-stderr-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("cannot make a file for standard error");
  const int saved = ::dup(2);
  ::dup2(fd, 2);
  ::close(fd);
  auto restore = [&] {
    // Flushing before switching back keeps the callback's buffered text in the capture.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
  };
  try {
    body();
  } catch (...) {
    restore();
    ::unlink(name);
    throw;
  }
  restore();
  std::ifstream in(name, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(name);
  return text;
}

}  // namespace vora::test
