// The stream routines, run in a forked child whose standard streams are pipes to the test.
#include "stream/fail.h"
#include "stream/protocol.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "support/child_process.h"
#include "support/float_block.h"

namespace vora {
namespace {

using test::blockCount;
using test::floatBlock;
using test::RunOptions;
using test::runFunction;
using test::StdinFeed;

const std::string kSentinel("\xFF\xFF\xFF\xFF", 4);

// A worker-like loop: ready, then echo every request until the input ends.
void echoLoop() {
  ignoreBrokenPipe();
  writeReadinessLine();
  while (auto values = readRequest()) reply(*values);
  endProcess(0);
}

std::vector<float> awkwardValues() {
  return {0.0f, -0.0f, 1.5f, std::bit_cast<float>(0x7FC00001u) /* NaN with payload */,
          std::bit_cast<float>(0x00000001u) /* denormal */, -3.25e38f,
          std::numeric_limits<float>::infinity()};
}

TEST(FloatBlockStream, EchoesBlocksExactlyWhateverTheReadSizes) {
  std::vector<float> big(3000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i) * 0.5f - 7.0f;
  std::string input = floatBlock(awkwardValues()) + blockCount(0) + floatBlock(big) +
                      floatBlock(std::vector<float>{42.0f});
  for (StdinFeed feed : {StdinFeed::whole, StdinFeed::byteByByte}) {
    RunOptions o;
    o.input = input;
    o.feed = feed;
    auto r = runFunction(echoLoop, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "READY\n" + input);
    EXPECT_EQ(r.err, "");
  }
}

// Large requests have their pages mapped in a window at a time ahead of the reads: a block of
// two windows and a part comes back exactly, and so does a small block after it.
TEST(FloatBlockStream, EchoesABlockLargerThanThePagesMappedAhead) {
  std::vector<float> large((std::size_t(72) << 20) / sizeof(float) + 3);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<float>(i % 8191) - 4095.5f;
  const std::string input = floatBlock(large) + floatBlock(awkwardValues());
  RunOptions o;
  o.input = input;
  auto r = runFunction(echoLoop, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == "READY\n" + input) << "echo of " << r.out.size() << " bytes differs";
  EXPECT_EQ(r.err, "");
}

TEST(FloatBlockStream, InputEndingInsideACountIsACleanSilentEnd) {
  const std::string one = floatBlock(std::vector<float>{1.0f, 2.0f});
  const struct { const char* what; std::string input; std::string out; } cases[] = {
      {"nothing", "", ""},
      {"two count bytes", std::string("\x0A\x00", 2), ""},
      {"three count bytes after a block", one + std::string("\x01\x00\x00", 3), one},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.input = c.input;
    o.feed = StdinFeed::byteByByte;
    auto r = runFunction(echoLoop, o);
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.out, "READY\n" + c.out) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
  }
}

TEST(FloatBlockStream, InputEndingInsideTheValuesFailsWithTheProgramsPrefix) {
  std::string cut = blockCount(10) + std::string(7 * 4, '\x01');
  const std::string first = floatBlock(std::vector<float>{5.0f});
  const struct { const char* what; std::string_view prefix; std::string input; std::string out; } cases[] = {
      {"worker, first request", kWorkerFailPrefix, cut, ""},
      {"worker, after a reply", kWorkerFailPrefix, first + cut, first},
      {"runner", kRunnerFailPrefix, cut, ""},
  };
  for (const auto& c : cases) {
    std::string_view prefix = c.prefix;
    RunOptions o;
    o.input = c.input;
    auto r = runFunction([prefix] { setFailPrefix(prefix); echoLoop(); }, o);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "READY\n" + c.out + kSentinel) << c.what;
    EXPECT_EQ(r.err, std::string(prefix) + "stdin đóng giữa chừng\n") << c.what;
  }
}

TEST(FloatBlockStream, CountZeroReadsNothingMore) {
  // Standard input stays open: a routine that tried to read on would wait until the time limit.
  RunOptions o;
  o.input = blockCount(0);
  o.holdOpenFor = test::kUntilExit;
  o.timeLimit = std::chrono::seconds(120);
  auto r = runFunction([] {
    auto values = readRequest();
    if (!values || !values->empty()) endProcess(3);
    reply(*values);
    endProcess(0);
  }, o);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(4, '\0'));
}

TEST(ReadExact, NonPositiveCountsReadNothingAndShortInputGivesNone) {
  RunOptions o;
  o.input = "abcd";
  auto r = runFunction([] {
    auto zero = readExact(0);
    auto negative = readExact(-5);
    auto three = readExact(3);
    auto rest = readExact(2);  // only "d" is left
    log(std::to_string(zero->size()) + " " + std::to_string(negative->size()) + " " +
        std::string(three->begin(), three->end()) + " " + (rest ? "bytes" : "none"));
  }, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "0 0 abc none\n");
  EXPECT_EQ(r.out, "");
}

TEST(FloatBlockStream, CountWhoseBufferCannotBeReservedFailsCleanly) {
  RunOptions o;
  o.input = blockCount(0xFFFFFFFFu) + std::string(64, '\0');
  auto r = runFunction([] {
    // Cap the address space a little above what the process already uses, so that the
    // 16 GiB buffer of the largest count cannot be had on any machine.
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                 (rlim_t{1} << 30);
    rlimit limit{cap, cap};
    setrlimit(RLIMIT_AS, &limit);
    echoLoop();
  }, o);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "READY\n" + kSentinel);
  EXPECT_TRUE(r.err.starts_with("vora-mlx: ")) << r.err;
  EXPECT_EQ(r.err.find("stdin đóng giữa chừng"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST(Reply, MoreValuesThanABlockCanFrameFailsBeforeWritingOrReading) {
  auto r = runFunction([] {
    // Address space only: the values are never touched, or the child would die by SIGSEGV.
    std::size_t count = std::size_t{1} << 32;
    void* p = mmap(nullptr, count * sizeof(float), PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) endProcess(3);
    reply(std::span<const float>(static_cast<const float*>(p), count));
  }, {});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kSentinel);
  EXPECT_TRUE(r.err.starts_with("vora-mlx: ")) << r.err;
}

TEST(Reply, VanishedParentEndsTheProcessInsteadOfHangingIt) {
  auto child = test::ChildProcess::startFunction([] {
    ignoreBrokenPipe();
    std::vector<float> values(1 << 20, 1.0f);  // more than a pipe holds
    while (readRequest()) reply(values);
    endProcess(0);
  });
  child.closeStdout();
  child.write(floatBlock(std::vector<float>{1.0f}));
  auto r = child.wait(std::chrono::seconds(120), /*keepStdinOpen=*/true);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("vora-mlx: ")) << r.err;
}

TEST(Log, WritesOneLineWithoutPrefix) {
  auto r = runFunction([] {
    log("xin chào");
    log("");
  }, {});
  EXPECT_EQ(r.err, "xin chào\n\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace vora
