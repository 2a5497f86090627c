// The model runner's protocol cost against `cat` moving the same bytes through pipes, and the
// mdx mode's CoreML path against its parts run one at a time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mdx_path.h"
#include "support/coreml_package.h"
#include "support/temp_folder.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A child on two pipes; its standard error goes nowhere.
struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output

  Child(const std::string& program, const std::vector<std::string>& args) {
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + program);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in = toChild[1];
    out = fromChild[0];
  }
  ~Child() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    int status;
    ::waitpid(pid, &status, 0);
  }
  void writeAll(const void* data, size_t n) const {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      ssize_t w = ::write(in, p, n);
      if (w <= 0) throw std::runtime_error("write to child failed");
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  void readAll(void* data, size_t n) const {
    char* p = static_cast<char*>(data);
    while (n > 0) {
      ssize_t r = ::read(out, p, n);
      if (r <= 0) throw std::runtime_error("child output ended");
      p += r;
      n -= static_cast<size_t>(r);
    }
  }
};

// Seconds to stream `requests` copies of the block through the child and read them all back.
// A writer thread feeds the child while this thread reads, so that a child which answers while
// it reads (cat) cannot fill its output pipe and stall both sides.
double roundTrips(const Child& child, const std::string& block, int requests) {
  std::string reply(block.size(), '\0');
  const auto start = Clock::now();
  std::thread writer([&] {
    for (int i = 0; i < requests; ++i) child.writeAll(block.data(), block.size());
  });
  for (int i = 0; i < requests; ++i) child.readAll(reply.data(), reply.size());
  writer.join();
  const double t = secondsSince(start);
  if (reply != block) throw std::runtime_error("the reply differs from the request");
  return t;
}

void runnerAgainstCat() {
  constexpr int kRequests = 1000;
  constexpr uint32_t kValues = 88200;
  vora::test::TempFolder dir;
  vora::test::writeSimplePackage(dir / "id.mlpackage", "a", "y", {1, 2, 44100}, "a");
  std::string block(4 + 4 * size_t{kValues}, '\0');
  std::memcpy(block.data(), &kValues, 4);
  for (uint32_t i = 0; i < kValues; ++i) {
    const float v = std::sin(0.001f * static_cast<float>(i));
    std::memcpy(block.data() + 4 + 4 * size_t{i}, &v, 4);
  }
  // Rounds alternate between the two so that both see the same machine load; the best round
  // of each is compared.
  constexpr int kRounds = 5;
  double runner = 1e30, cat = 1e30;
  Child c(VORA_COREML_PATH, {(dir / "id.mlpackage").string(), "cpu"});
  char ready[6];
  c.readAll(ready, 6);
  if (std::memcmp(ready, "READY\n", 6) != 0) throw std::runtime_error("runner not ready");
  Child plain("cat", {});
  for (int round = 0; round < kRounds; ++round) {
    runner = std::min(runner, roundTrips(c, block, kRequests));
    cat = std::min(cat, roundTrips(plain, block, kRequests));
  }
  std::printf("runner: %d requests of %u values through an identity model: %.3f s (best of %d rounds) (%.1f MB/s each way)\n",
              kRequests, kValues, runner, kRounds, kRequests * block.size() / runner / 1e6);
  std::printf("cat:    the same bytes through pipes: %.3f s\n", cat);
  std::printf("runner / cat: %.2f (limit 1.20)\n", runner / cat);
}

}  // namespace

int main() {
  try {
    runnerAgainstCat();
    bench::mdxCoreMLPath();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_coreml: %s\n", e.what());
    return 1;
  }
  return 0;
}
