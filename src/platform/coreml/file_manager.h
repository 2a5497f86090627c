// The two file operations that caching a compiled model needs, with the platform's semantics.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace coreml {

// A failed file operation; the description names the operation, the paths and the cause.
class FileError : public std::runtime_error {
 public:
  explicit FileError(const std::string& description) : std::runtime_error(description) {}
  std::string description() const { return what(); }
};

// True when something exists at the path, following symbolic links (a dangling link is nothing).
bool fileExistsAtPath(const std::filesystem::path& path);

// Moves a file or folder to a new path by an atomic rename. Fails (FileError) when anything, even
// a dangling link or an empty folder, is already at the destination, or when the two paths are
// on different file systems.
void moveItem(const std::filesystem::path& at, const std::filesystem::path& to);

}  // namespace coreml
