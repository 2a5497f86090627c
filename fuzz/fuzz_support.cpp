#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

namespace vora::fuzz {

namespace {
// Never destroyed, so that the exit handler can still remove the folder.
const std::filesystem::path* scratch = nullptr;
}  // namespace

const std::filesystem::path& scratchFolder() {
  if (scratch == nullptr) {
    // Memory-backed where the system has it: every input is written to a file.
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string pattern = (base / "vora-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    scratch = new std::filesystem::path(pattern);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*scratch, ignored);
    });
  }
  return *scratch;
}

void writeBytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace vora::fuzz
