// The key line: 64 hexadecimal digits and one line end, 65 bytes, sent first on standard
// input by the parent when the weights are in an encrypted container.
#pragma once

#include "worker/model_key.h"

namespace vora {

// Waits at most 10 s for standard input to become readable (the end of the stream counts),
// then reads exactly 65 bytes with no further time limit, and parses them (UTF-8, invalid
// sequences replaced) with parseHexKey(). Ends the process through fail() with
//   "trọng số mã hoá: không nhận được khoá giải mã qua stdin sau 10 s"
// when nothing is readable in time or the wait fails, and with
//   "trọng số mã hoá: cần khoá giải mã (64 ký tự hex) qua stdin"
// when the line is cut short, ends, cannot be read or is not 64 hexadecimal digits.
// Main thread, during start-up only (it reads standard input).
ModelKey receiveKeyLine();

}  // namespace vora
