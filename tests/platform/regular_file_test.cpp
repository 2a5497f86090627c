/*
 * Checks that readRegularFile returns the content of ordinary files within a byte limit, and that
 * anything else ends in a FileReadError with a fixed text.
 */
#include "platform/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_folder.h"

namespace vora {
namespace {

namespace fs = std::filesystem;

// Returns the error text, or an empty string when the read succeeds, so comparing with a message
// also proves that it threw.
std::string refusal(const fs::path& p, size_t limit = 1000) {
  try {
    readRegularFile(p, limit);
  } catch (const FileReadError& e) {
    return e.what();
  }
  return "";
}

TEST(ReadRegularFile, ReadsRegularFilesAndLinksToThem) {
  test::TempFolder dir;
  test::writeFile(dir / "a.json", "{\"k\":1}");
  fs::create_symlink(dir / "a.json", dir / "link.json");
  // The limit is inclusive: the file has 7 bytes, so 7 passes and 6 is refused.
  EXPECT_EQ(readRegularFile(dir / "a.json", 7), "{\"k\":1}");
  EXPECT_EQ(readRegularFile(dir / "link.json", 100), "{\"k\":1}");
  EXPECT_EQ(refusal(dir / "a.json", 6), (dir / "a.json").string() + " lớn hơn 6 byte");
}

TEST(ReadRegularFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
  test::TempFolder dir;
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directories(dir / "folder");
  for (const char* name : {"fifo", "zero", "folder"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(refusal(dir / name), (dir / name).string() + " không phải file thường");
  }
  try {
    readRegularFile(dir / "missing", 10);
    ADD_FAILURE() << "a missing file was read";
  } catch (const FileReadError& e) {
    EXPECT_EQ(e.code(), ENOENT);
    // Only the start is compared, leaving room for a system text after the path.
    EXPECT_EQ(std::string(e.what()).rfind("không đọc được " + (dir / "missing").string(), 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace vora
