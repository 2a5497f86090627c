// Drives a child process over real pipes, as the parent application does.
//
// A ChildProcess owns the child and three pipes: this process writes the child's standard
// input and a collector thread reads its standard output and standard error into buffers.
// The child starts with the default SIGPIPE disposition and an empty signal mask, whatever
// this process uses, so it behaves as it would under the real parent. This process ignores
// SIGPIPE from the first start on, so a write to a child that has gone returns false.
//
// One thread drives one ChildProcess (its methods are not for concurrent use); the buffers may
// be read at any time. runProgram()/runFunction() cover the common case of input given whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vora::test {

using namespace std::chrono_literals;

// Environment changes applied on top of this process's environment: a value sets the
// variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// How bytes go to the child's standard input: in one write, or one byte per write, each
// written only once the child has taken the previous one (so the child's reads see one byte
// each).
enum class StdinFeed { whole, byteByByte };

struct ChildResult {
  std::string out;         // everything the child wrote to standard output
  std::string err;         // everything the child wrote to standard error
  int status = -1;         // exit status, or -1 when killed by a signal
  int signal = 0;          // the signal that ended the child, or 0
  bool timedOut = false;   // killed by wait() at the time limit
};

class ChildProcess {
 public:
  // Starts `program` with `args` (after the program name, which is `program` itself). With
  // `cpus`, the child's affinity mask holds those CPUs only, set before exec so that the program
  // sizes its threads to them; a mask the system refuses ends the child with status 127.
  static ChildProcess start(const std::string& program, const std::vector<std::string>& args,
                            const EnvChanges& env = {}, const std::vector<int>& cpus = {});
  // Forks this process and runs `body` in the child, with the pipes on descriptors 0, 1, 2 and
  // every other descriptor closed. The child ends with _exit(0) when `body` returns and
  // _exit(86) when it throws. For in-process tests of routines that own the standard streams.
  static ChildProcess startFunction(std::function<void()> body, const EnvChanges& env = {});

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();  // kills (SIGKILL) and reaps a child still running

  // Writes to the child's standard input. False when the child no longer reads it (the pipe
  // is closed) or stdin was closed here. Blocks while the pipe is full.
  bool write(std::string_view bytes, StdinFeed feed = StdinFeed::whole);
  void closeStdin();
  // Stops collecting standard output and closes its read end: the child's next write there
  // fails (EPIPE) as if the parent had gone.
  void closeStdout();

  // Waits until standard output holds at least `n` bytes; false when the stream ends first or
  // `timeout` passes.
  bool waitForStdout(std::size_t n, std::chrono::milliseconds timeout);
  // Waits until standard error contains `text`; false when the stream ends first or `timeout`
  // passes.
  bool waitForStderr(std::string_view text, std::chrono::milliseconds timeout);
  std::string stdoutSoFar() const;
  std::string stderrSoFar() const;

  // True while the child has not ended.
  bool running();
  // Waits for the child to end. At `timeLimit` it is killed with SIGKILL and the result says
  // timedOut. Closes stdin first unless `keepStdinOpen`. Collects the rest of both streams.
  ChildResult wait(std::chrono::milliseconds timeLimit = 60s, bool keepStdinOpen = false);

  int pid() const;

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  static ChildProcess spawn(const std::function<void()>& childBody);
  std::unique_ptr<State> state_;
};

struct RunOptions {
  std::vector<std::string> args;  // after the program name (runProgram only)
  EnvChanges env;
  std::string input;              // bytes for standard input
  StdinFeed feed = StdinFeed::whole;
  // After `input`, standard input stays open for `holdOpenFor` (0: closed at once; the
  // maximum: until the child ends or the time limit).
  std::chrono::milliseconds holdOpenFor = 0ms;
  std::chrono::milliseconds timeLimit = 60s;
};

inline constexpr std::chrono::milliseconds kUntilExit = std::chrono::milliseconds::max();

// Starts the program, feeds `input` (from a thread of its own, so a child that stops reading
// cannot block the caller past the time limit), holds or closes standard input, and waits.
ChildResult runProgram(const std::string& program, const RunOptions& options);
// The same with startFunction().
ChildResult runFunction(std::function<void()> body, const RunOptions& options);

// Paths of the built programs.
std::string workerProgram();  // vora-mlx
std::string runnerProgram();  // vora-coreml

}  // namespace vora::test
