// Throughput of one 256 MiB Float block read with readRequest() and echoed with reply()
// through pipes, against cat moving the same bytes through the same kind of pipes.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "stream/fail.h"
#include "stream/protocol.h"

namespace {

constexpr std::size_t kValues = std::size_t{64} << 20;  // 256 MiB of floats
constexpr int kRounds = 5;

// Starts `child` with pipes on its stdin and stdout (it must exec, so that no memory is shared
// copy-on-write with this process), waits for `readyBytes` bytes of greeting, writes `input`
// from a thread, reads exactly `input.size()` bytes back into `output`, and returns the
// seconds from the first write to the last byte read.
double pipeRound(const std::function<void()>& child, std::size_t readyBytes,
                 const std::vector<char>& input, std::vector<char>& output) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]); close(in[1]); close(out[0]); close(out[1]);
    child();
    _exit(0);
  }
  close(in[0]);
  close(out[1]);
  char greeting[16];
  for (std::size_t got = 0; got < readyBytes;) {
    ssize_t n = read(out[0], greeting + got, readyBytes - got);
    if (n <= 0) std::abort();
    got += static_cast<std::size_t>(n);
  }
  auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    const char* p = input.data();
    std::size_t left = input.size();
    while (left > 0) {
      ssize_t n = write(in[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    close(in[1]);
  });
  std::size_t got = 0;
  while (got < output.size()) {
    ssize_t n = read(out[0], output.data() + got, output.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  auto end = std::chrono::steady_clock::now();
  writer.join();
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != output.size() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_stream: round failed (%zu of %zu bytes)\n", got, output.size());
    std::exit(1);
  }
  return std::chrono::duration<double>(end - start).count();
}

// The worker side, run as this program with "--echo".
void echoOnce() {
  vora::ignoreBrokenPipe();
  vora::writeReadinessLine();
  auto values = vora::readRequest();
  if (!values) vora::endProcess(2);
  vora::reply(*values);
  vora::endProcess(0);
}

void runEcho() {
  execl("/proc/self/exe", "bench_stream", "--echo", static_cast<char*>(nullptr));
  _exit(127);
}

void runCat() {
  execl("/bin/cat", "cat", static_cast<char*>(nullptr));
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--echo") == 0) echoOnce();
  signal(SIGPIPE, SIG_IGN);
  std::vector<char> input(4 + kValues * sizeof(float));
  auto count = static_cast<std::uint32_t>(kValues);
  std::memcpy(input.data(), &count, 4);
  for (std::size_t i = 0; i < kValues; ++i) {
    float v = static_cast<float>(i % 1000) * 0.001f;
    std::memcpy(input.data() + 4 + i * 4, &v, 4);
  }
  std::vector<char> output(input.size());
  std::memset(output.data(), 0, output.size());

  double best = 1e30, bestCat = 1e30;
  for (int r = 0; r < kRounds; ++r) {
    best = std::min(best, pipeRound(runEcho, vora::kReadinessLine.size(), input, output));
    if (std::memcmp(input.data(), output.data(), input.size()) != 0) {
      std::fprintf(stderr, "bench_stream: echo differs from the request\n");
      return 1;
    }
    bestCat = std::min(bestCat, pipeRound(runCat, 0, input, output));
  }
  double mib = static_cast<double>(input.size()) / (1 << 20);
  std::printf("stream: 256 MiB block, readRequest + reply through pipes: %.0f MiB/s (best of %d)\n",
              mib / best, kRounds);
  std::printf("stream: cat through pipes, same bytes:                   %.0f MiB/s (best of %d)\n",
              mib / bestCat, kRounds);
  std::printf("stream: ratio to cat %.2f (target >= 0.80)\n", bestCat / best);
  return 0;
}
