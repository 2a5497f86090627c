// Opening model and configuration files that come from outside.
//
// Only a regular file (or a link to one) is accepted: a FIFO would block the reader forever and
// a device such as /dev/zero would be read until memory runs out. The open itself never blocks
// (a FIFO is opened non-blocking and then refused). Thread-safe; keeps nothing open.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace vora {

// A file that cannot be opened, is not a regular file, is larger than allowed or cannot be read.
// `code()` is the errno of a failed call (0 for a refusal).
class FileReadError : public std::runtime_error {
 public:
  FileReadError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Opens `path` for reading and returns the descriptor (blocking reads, close-on-exec); the
// caller closes it. Throws FileReadError "không đọc được <path>: <reason>" or
// "<path> không phải file thường".
int openRegularFile(const std::filesystem::path& path);

// The whole content of the regular file `path`. Throws FileReadError as openRegularFile does,
// "<path> lớn hơn <maxBytes> byte" for a larger file, and "không đọc được <path>: <reason>".
std::string readRegularFile(const std::filesystem::path& path, std::size_t maxBytes);

}  // namespace vora
