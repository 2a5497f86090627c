// The stream protocol between a worker and its parent.
//
// Standard input carries request Float blocks, standard output the readiness line, one reply
// Float block per request, or the failure sentinel; standard error carries UTF-8 lines.
// A Float block is an unsigned 32-bit little-endian count N followed by N little-endian
// IEEE-754 single-precision values (this host is little-endian, so values are raw bytes).
//
// All routines work on descriptors 0, 1 and 2 directly, unbuffered: when a write returns, its
// bytes are in the descriptor. Writes loop over partial writes and interrupted calls; reads
// retry interrupted calls. The routines keep no state and take no locks. Standard input is
// read by one thread only, and replies are written by that same thread; log() may be called
// from any thread (each line is a single write).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vora {

// "READY\n", written once to standard output when the model is loaded.
inline constexpr std::string_view kReadinessLine = "READY\n";
// FF FF FF FF, written by fail() in place of whatever standard output was due to carry next.
inline constexpr std::uint8_t kFailureSentinel[4] = {0xFF, 0xFF, 0xFF, 0xFF};
// The largest count a Float block can frame.
inline constexpr std::uint64_t kMaxBlockCount = 0xFFFFFFFFull;

// Writes message + "\n" to standard error as one write. No prefix, no time stamp. The message
// is made one line of valid UTF-8 first (oneLineText: control characters escaped, invalid bytes
// replaced), so text from files cannot split it. A failed write is ignored.
void log(std::string_view message);

// Reads exactly n bytes from standard input. Returns none when the stream ends or a read fails
// first (the error is dropped, the bytes in hand are lost); returns an empty result without
// reading when n <= 0. A buffer of n bytes that cannot be reserved ends the process through
// fail().
std::optional<std::vector<std::uint8_t>> readExact(std::int64_t n);

// Reads the 4 count bytes of a Float block. None when the stream ends or a read fails before
// they are complete (the 0 to 3 bytes in hand are dropped). For programs that check the count
// before reading the values; readRequest() uses it.
std::optional<std::uint32_t> readRequestCount();

// Reads one Float block. None when the stream ends or a read fails inside the count (the caller
// then ends with status 0). When it ends inside the values: fail("stdin đóng giữa chừng").
// The values are read straight into the result's storage, reserved at full size before the
// first read; a count whose buffer cannot be reserved ends through fail(). A count of 0 reads
// nothing more and returns an empty vector.
std::optional<std::vector<float>> readRequest();

// Writes one Float block to standard output: the 4 count bytes in one write, then all value
// bytes in a second. More than kMaxBlockCount values cannot be framed: fail() instead, before
// anything is written or any value is read. A failed write (the parent has gone) ends the
// process through fail().
void reply(std::span<const float> values);

// Writes the readiness line to standard output; a failed write ends through fail().
void writeReadinessLine();

}  // namespace vora
