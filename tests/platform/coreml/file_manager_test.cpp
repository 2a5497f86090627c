/*
 * Exercises `fileExistsAtPath` and `moveItem` on a small tree in a temporary folder. One source
 * directory is first refused by two occupied destinations, then moved to a free one, so the order
 * of the steps matters: the last move consumes the source.
 */
#include "platform/coreml/file_manager.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/coreml_package.h"
#include "support/temp_folder.h"

namespace coreml {
namespace {
namespace fs = std::filesystem;

TEST(FileManager, MoveIsARenameThatNeverReplaces) {
  vora::test::TempFolder dir;
  fs::create_directories(dir / "src" / "inner");
  std::ofstream(dir / "src" / "inner" / "f") << "x";
  fs::create_directories(dir / "emptydest");
  // The link's target is never created, so the name is taken although following it finds nothing.
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  EXPECT_TRUE(fileExistsAtPath(dir / "src"));
  EXPECT_TRUE(fileExistsAtPath(dir / "src" / "inner" / "f"));
  EXPECT_FALSE(fileExistsAtPath(dir / "dangling"));
  EXPECT_FALSE(fileExistsAtPath(dir / "absent"));

  for (const char* occupied : {"emptydest", "dangling"}) {
    SCOPED_TRACE(occupied);
    try {
      moveItem(dir / "src", dir / occupied);
      ADD_FAILURE() << "moved onto an occupied path";
    } catch (const FileError& e) {
      EXPECT_NE(e.description().find("File exists"), std::string::npos) << e.description();
    }
    // A refused move must leave the source tree whole, because the next round and the final move
    // use it again.
    EXPECT_TRUE(fs::exists(dir / "src" / "inner" / "f"));
  }
  EXPECT_THROW(moveItem(dir / "absent", dir / "elsewhere"), FileError);

  moveItem(dir / "src", dir / "dest");
  EXPECT_FALSE(fs::exists(dir / "src"));
  EXPECT_TRUE(fs::exists(dir / "dest" / "inner" / "f"));
}

}  // namespace
}  // namespace coreml
