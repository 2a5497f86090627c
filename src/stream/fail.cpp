#include "stream/fail.h"

#include <atomic>
#include <csignal>
#include <string>
#include <unistd.h>

#include "platform/utf8.h"
#include "stream/descriptor_io.h"
#include "stream/protocol.h"

namespace vora {

namespace {
// Pointer and length of the prefix; written once from main, read by fail() on any thread.
std::atomic<const char*> prefixData{kWorkerFailPrefix.data()};
std::atomic<std::size_t> prefixSize{kWorkerFailPrefix.size()};
}  // namespace

void setFailPrefix(std::string_view prefix) {
  prefixSize.store(prefix.size());
  prefixData.store(prefix.data());
}

std::string_view failPrefix() { return {prefixData.load(), prefixSize.load()}; }

void fail(std::string_view message) {
  std::string line(failPrefix());
  line.append(oneLineText(message)).push_back('\n');
  detail::writeAll(STDERR_FILENO, line.data(), line.size());
  detail::writeAll(STDOUT_FILENO, kFailureSentinel, sizeof kFailureSentinel);
  ::_exit(1);
}

void endProcess(int status) { ::_exit(status); }

void ignoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace vora
