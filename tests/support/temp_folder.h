#pragma once

#include <filesystem>
#include <string>

namespace vora::test {

// A fresh folder under the system temporary folder, removed with everything in it on destruction.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent folders.
void writeFile(const std::filesystem::path& path, const std::string& content);
// The whole content of a file; throws when it cannot be read.
std::string readFile(const std::filesystem::path& path);

}  // namespace vora::test
