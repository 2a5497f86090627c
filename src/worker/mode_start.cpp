#include "worker/mode_start.h"

#include <string>

#include "stream/fail.h"

namespace vora {

// No mode's model is part of this build yet.
void startMode(Mode mode, const std::filesystem::path& dir) {
  fail("mở model lỗi: chế độ " + std::string(modeEntry(mode).word) + " chưa có trong bản dựng này");
}

}  // namespace vora
