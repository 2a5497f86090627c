// The fatal exit shared by both programs, and the end of a process.
//
// Each program has its own failure prefix ("vora-mlx: " or "vora-coreml: "). The prefix is
// process-wide: a program's main sets it once with setFailPrefix() before it does anything
// else, and every later fail() — also the ones inside the shared stream routines, such as
// readRequest() — uses it. Until it is set, fail() uses the worker's prefix.
#pragma once

#include <string_view>

namespace vora {

inline constexpr std::string_view kWorkerFailPrefix = "vora-mlx: ";
inline constexpr std::string_view kRunnerFailPrefix = "vora-coreml: ";

// Selects the prefix of every later fail(). Call from main, before any other thread exists;
// `prefix` must outlive the process (a string literal, or one of the constants above).
void setFailPrefix(std::string_view prefix);
std::string_view failPrefix();

// The fatal exit: writes prefix + message + "\n" to standard error in one write (the message
// made one line of valid UTF-8 as log() does), then the
// failure sentinel FF FF FF FF to standard output, then ends the process with status 1
// through _exit (nothing is flushed or closed). Write errors are ignored: a vanished parent
// cannot be told. Callable at any moment and from any thread.
[[noreturn]] void fail(std::string_view message);

// Ends the process at once with `status` (_exit: no destructors, no atexit handlers, no
// stdio flush; all protocol writes are unbuffered, so nothing is lost).
[[noreturn]] void endProcess(int status);

// Ignores SIGPIPE, so that a write to a parent that has gone fails with an error (and the
// program ends) rather than killing the process by signal. Call once at the top of main.
void ignoreBrokenPipe();

}  // namespace vora
