#include "stream/protocol.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "platform/large_blocks.h"
#include "platform/utf8.h"
#include "stream/descriptor_io.h"
#include "stream/fail.h"

namespace vora {

static_assert(std::endian::native == std::endian::little,
              "Float blocks are copied as raw bytes; a big-endian host would have to swap");

namespace {

[[noreturn]] void failAllocation(std::uint64_t bytes) {
  fail("không cấp được bộ nhớ cho khối " + std::to_string(bytes) + " byte");
}

// Values are zero-filled and then read a slice at a time, so the zeroing stays in cache and
// memory is only touched as the bytes arrive (a garbage count costs no more than its reserve and
// one window of the pages mapped in ahead, below).
constexpr std::size_t kSliceBytes = 256 * 1024;
// Pages are mapped in this far ahead of the bytes read, a window at a time from several
// threads (prepareLargeBlock): from the reading thread alone, page by page, faulting in a
// large request took longer than copying it out of the pipe. Window ends fall on 2 MiB
// boundaries, so that no huge page is split between two windows.
constexpr std::size_t kPrepareBytes = std::size_t(32) << 20;
constexpr std::uintptr_t kWindowAlign = std::uintptr_t(2) << 20;

// Reserves `count` elements in `out` (fail() when that is impossible), then reads them from
// standard input. False when the stream ends or a read fails first.
template <class T>
bool readValues(std::vector<T>& out, std::uint64_t count) {
  try {
    out.reserve(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    failAllocation(count * sizeof(T));
  } catch (const std::length_error&) {
    failAllocation(count * sizeof(T));
  }
  const std::size_t total = static_cast<std::size_t>(count) * sizeof(T);
  adviseLargeBlock(out.data(), total);
  auto* const base = reinterpret_cast<std::uint8_t*>(out.data());
  std::size_t prepared = 0;  // bytes of the reserve whose pages are mapped in
  constexpr std::size_t slice = kSliceBytes / sizeof(T);
  while (out.size() < count) {
    std::size_t start = out.size();
    std::size_t n = std::min<std::uint64_t>(slice, count - start);
    if ((start + n) * sizeof(T) > prepared && total >= kPrepareBytes) {
      const auto from = reinterpret_cast<std::uintptr_t>(base + prepared);
      const std::uintptr_t to = (from + kPrepareBytes) & ~(kWindowAlign - 1);
      const std::size_t window = std::min<std::size_t>(to - from, total - prepared);
      prepareLargeBlock(base + prepared, window);
      prepared += window;
    }
    out.resize(start + n);
    if (!detail::readAll(STDIN_FILENO, out.data() + start, n * sizeof(T))) return false;
  }
  return true;
}

}  // namespace

void log(std::string_view message) {
  // Messages carry names and texts from files; the parent reads one valid UTF-8 line each.
  std::string line = oneLineText(message);
  line.push_back('\n');
  detail::writeAll(STDERR_FILENO, line.data(), line.size());
}

std::optional<std::vector<std::uint8_t>> readExact(std::int64_t n) {
  if (n <= 0) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> bytes;
  if (!readValues(bytes, static_cast<std::uint64_t>(n))) return std::nullopt;
  return bytes;
}

std::optional<std::uint32_t> readRequestCount() {
  static const bool enlarged = [] {
    detail::enlargePipe(STDIN_FILENO);
    detail::enlargePipe(STDOUT_FILENO);
    return true;
  }();
  (void)enlarged;
  std::uint8_t b[4];
  if (!detail::readAll(STDIN_FILENO, b, sizeof b)) return std::nullopt;
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}

std::optional<std::vector<float>> readRequest() {
  std::optional<std::uint32_t> count = readRequestCount();
  if (!count) return std::nullopt;
  std::vector<float> values;
  if (!readValues(values, *count)) fail("stdin đóng giữa chừng");
  return values;
}

void reply(std::span<const float> values) {
  if (values.size() > kMaxBlockCount) {
    fail("trả về " + std::to_string(values.size()) + " phần tử, quá giới hạn " +
         std::to_string(kMaxBlockCount) + " của khối Float");
  }
  auto n = static_cast<std::uint32_t>(values.size());
  const std::uint8_t count[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                 static_cast<std::uint8_t>(n >> 16),
                                 static_cast<std::uint8_t>(n >> 24)};
  if (!detail::writeAll(STDOUT_FILENO, count, sizeof count) ||
      !detail::writeAll(STDOUT_FILENO, values.data(), values.size_bytes())) {
    fail("không ghi được stdout");
  }
}

void writeReadinessLine() {
  if (!detail::writeAll(STDOUT_FILENO, kReadinessLine.data(), kReadinessLine.size())) {
    fail("không ghi được stdout");
  }
}

}  // namespace vora
