/*
 * Obtains the decryption key from standard input at start-up. The wait for the first bytes is
 * bounded by poll(); after it the fixed-length read blocks until the line is complete or the
 * stream ends, and the text is then decoded and parsed.
 */
#include "worker/key_line.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "platform/crypto.h"
#include "platform/utf8.h"
#include "stream/fail.h"
#include "stream/protocol.h"
#include "worker/hex_key.h"

namespace vora {

namespace {

constexpr int kWaitMs = 10'000;
constexpr std::int64_t kKeyLineBytes = 65;

// True once standard input is readable (or at its end) within the wait; a signal that
// interrupts the wait does not shorten it.
bool waitForInput() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    // Recomputed from the fixed deadline after each EINTR. The clamp to 0 matters because poll()
    // takes a negative timeout as an endless wait.
    int r = ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

ModelKey receiveKeyLine() {
  if (!waitForInput()) fail("trọng số mã hoá: không nhận được khoá giải mã qua stdin sau 10 s");
  std::optional<std::vector<std::uint8_t>> line = readExact(kKeyLineBytes);
  constexpr std::string_view kNeedKey = "trọng số mã hoá: cần khoá giải mã (64 ký tự hex) qua stdin";
  if (!line) fail(kNeedKey);
  std::string text = decodeUtf8Lossy({reinterpret_cast<const char*>(line->data()), line->size()});
  std::optional<ModelKey> key = parseHexKey(text);
  // Both buffers holding the key text are wiped before the result is checked, since fail() does
  // not return.
  wipe(*line);
  wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  if (!key) fail(kNeedKey);
  return *key;
}

}  // namespace vora
