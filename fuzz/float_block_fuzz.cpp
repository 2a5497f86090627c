// Request Float blocks read from standard input, in any split the bytes allow.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "stream/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vora;
  // The whole input must fit the pipe, which is written before it is read.
  if (size > 60000) return 0;
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  if (size > 0 && ::write(fds[1], data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fds[1]);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  std::size_t consumed = 0;
  while (auto count = readRequestCount()) {
    consumed += 4;
    const std::uint64_t bytes = 4ull * *count;
    // A count is reserved whole before its values arrive, by design; keep to what the input can
    // fill, as a parent's blocks do.
    if (bytes > size - consumed) break;
    auto values = readExact(static_cast<std::int64_t>(bytes));
    fuzz::require(values.has_value() && values->size() == bytes, "a whole block is read whole");
    fuzz::require(bytes == 0 || std::memcmp(values->data(), data + consumed, bytes) == 0, "values are the input's bytes");
    consumed += bytes;
  }
  return 0;
}
