// A fresh folder under the system's temporary folder, removed with everything in it when the
// TempDir is destroyed.
#pragma once

#include <filesystem>
#include <string_view>

namespace vora::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `file`, replacing it (the folder must exist). Throws on failure.
void writeFile(const std::filesystem::path& file, std::string_view bytes);
// The whole content of `file`. Throws on failure.
std::string readFile(const std::filesystem::path& file);

}  // namespace vora::test
