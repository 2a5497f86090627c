/*
 * Forks a child with its three standard streams on pipes, then runs a new program or a function in
 * it. A collector thread polls both output pipes and appends what it reads to buffers under a
 * mutex, signalling a condition variable that the wait methods sleep on. The driving thread feeds
 * stdin, reaps the child and asks the collector to stop through flags plus a byte on a wake pipe.
 * Teardown order matters: the child is reaped first, then the collector is joined, and the wake
 * pipe is closed last.
 */
#include "support/child_process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vora::test {

namespace {

// The disposition is process-wide, so it is set once. With the signal ignored, writing to a pipe
// without a reader returns EPIPE instead of ending this process.
void ignoreSigpipeHere() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

void makePipe(int fds[2]) {
  // Close-on-exec removes the original descriptors from an exec'd child, while the dup2 copies on
  // 0, 1 and 2 lack the flag and stay. A child that kept the write end of its own stdin would
  // never see end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs in the child after fork: wires the pipes onto 0, 1, 2 and restores default signals.
void wireChild(int in, int out, int err) {
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  // An ignored signal stays ignored across exec, so the parent's setting would otherwise reach the
  // new program.
  std::signal(SIGPIPE, SIG_DFL);
  // The signal mask also survives fork and exec.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

std::vector<std::string> mergedEnvironment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : changes) {
    std::string key = name + "=";
    // The key includes "=", so changing "A" drops "A=1" but keeps "AB=2". Dropping before adding
    // leaves one entry per changed name, and with duplicate changes the last one wins.
    std::erase_if(env, [&](const std::string& s) { return s.starts_with(key); });
    if (value) env.push_back(key + *value);
  }
  return env;
}

}  // namespace

// Lives on the heap because the collector thread holds its address, which must stay the same when
// the ChildProcess is moved. The mutex guards the buffers, the done flags and the stop flags;
// `pid`, `in`, `reaped` and `result` are used without it.
struct ChildProcess::State {
  pid_t pid = -1;
  int in = -1;    // write end of the child's stdin
  int out = -1;   // read end of the child's stdout
  int err = -1;   // read end of the child's stderr
  // Lets another thread interrupt poll(), which cannot wait on a condition variable.
  int wake[2] = {-1, -1};
  bool reaped = false;
  ChildResult result;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string outBytes, errBytes;
  bool outDone = false, errDone = false;
  bool stopOut = false;
  bool stopAll = false;
  std::thread collector;

  // Only this thread closes `out` and `err`; others ask through the flags and poke().
  void collect() {
    char buf[65536];
    for (;;) {
      pollfd fds[3];
      int n = 0;
      // Slots are assigned afresh each round: once `out` is closed, `err` takes slot 0 and the
      // wake pipe slot 1.
      int outIdx = -1, errIdx = -1;
      {
        // Stop flags are read before every poll. A request that arrives after this check is not
        // lost, since its wake byte stays in the pipe and makes poll return at once.
        std::lock_guard lock(mutex);
        if ((stopOut || stopAll) && out >= 0) {
          closeFd(out);
          outDone = true;
        }
        if (stopAll && err >= 0) {
          closeFd(err);
          errDone = true;
        }
        changed.notify_all();
        if (out >= 0) { outIdx = n; fds[n++] = {out, POLLIN, 0}; }
        if (err >= 0) { errIdx = n; fds[n++] = {err, POLLIN, 0}; }
      }
      if (n == 0) return;
      fds[n++] = {wake[0], POLLIN, 0};
      if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[n - 1].revents) {
        char c;
        while (::read(wake[0], &c, 1) < 0 && errno == EINTR) {}
      }
      for (int idx : {outIdx, errIdx}) {
        // Tests for any event, not just POLLIN: a closed pipe may report only POLLHUP, and the
        // read must still happen to see the end of the stream.
        if (idx < 0 || !fds[idx].revents) continue;
        // Reads without the lock so that the buffers stay available meanwhile. The descriptor
        // cannot vanish, as this thread is the one that closes it.
        ssize_t got = ::read(fds[idx].fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex);
        bool isOut = idx == outIdx;
        if (got <= 0) {
          if (isOut) { closeFd(out); outDone = true; }
          else { closeFd(err); errDone = true; }
        } else {
          (isOut ? outBytes : errBytes).append(buf, static_cast<std::size_t>(got));
        }
        changed.notify_all();
      }
    }
  }

  void startCollector() {
    makePipe(wake);
    collector = std::thread([this] { collect(); });
  }

  void poke() {
    char c = 1;
    [[maybe_unused]] ssize_t r = ::write(wake[1], &c, 1);
  }

  // Returns true once the child has ended. `reaped` prevents a second waitpid, because the pid may
  // belong to another process after the first. Exit code 3 gives status 3 and signal 0; SIGKILL
  // gives status -1 and signal 9. If waitpid fails, the child counts as ended and the result keeps
  // its defaults.
  bool reap(bool block) {
    if (reaped) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    reaped = true;
    if (r == pid) {
      if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    }
    return true;
  }

  // May run twice, from wait() and again from the destructor: the second time the child is reaped,
  // the descriptors are -1 and the thread is no longer joinable.
  void finish() {
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      reap(true);
    }
    closeFd(in);
    if (collector.joinable()) {
      {
        // A grandchild could keep the pipes open; the child is gone, so stop listening.
        std::lock_guard lock(mutex);
        stopAll = true;
      }
      poke();
      collector.join();
    }
    // Closed only after the join, since the collector polls this pipe until it returns.
    closeFd(wake[0]);
    closeFd(wake[1]);
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() {
  // A moved-from object has no state and nothing to clean up.
  if (state_) state_->finish();
}

ChildProcess ChildProcess::spawn(const std::function<void()>& childBody) {
  ignoreSigpipeHere();
  int in[2], out[2], err[2];
  makePipe(in);
  makePipe(out);
  makePipe(err);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    wireChild(in[0], out[1], err[1]);
    childBody();
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  auto s = std::make_unique<State>();
  s->pid = pid;
  s->in = in[1];
  s->out = out[0];
  s->err = err[0];
  // Started after the fork, with the child's pipe ends already closed here; an open copy of a
  // write end would keep the collector from seeing end of file.
  s->startCollector();
  return ChildProcess(std::move(s));
}

ChildProcess ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                                 const EnvChanges& env, const std::vector<int>& cpus) {
  // Everything exec needs is built before the fork.
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = mergedEnvironment(env);
  std::vector<char*> argv, envp;
  // These pointers refer into the strings, so neither string vector may change from here on.
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (int cpu : cpus) {
    // CPU_SET is only defined for indexes within the set. Throwing here happens before any process
    // exists.
    if (cpu < 0 || cpu >= CPU_SETSIZE) throw std::invalid_argument("CPU " + std::to_string(cpu) + " out of range");
    CPU_SET(cpu, &mask);
  }
  return spawn([&] {
    // Pid 0 means the calling process, here the child, and the mask is kept across exec.
    if (!cpus.empty() && ::sched_setaffinity(0, sizeof mask, &mask) != 0) {
      static const char msg[] = "affinity failed\n";
      [[maybe_unused]] ssize_t r = ::write(STDERR_FILENO, msg, sizeof msg - 1);
      ::_exit(127);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    static const char msg[] = "exec failed\n";
    [[maybe_unused]] ssize_t r = ::write(STDERR_FILENO, msg, sizeof msg - 1);
    ::_exit(127);
  });
}

ChildProcess ChildProcess::startFunction(std::function<void()> body, const EnvChanges& env) {
  return spawn([&] {
    ::close_range(3, ~0U, 0);
    for (const auto& [name, value] : env) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    // An exception must not unwind into the child's copy of the caller's stack. _exit also skips
    // atexit handlers and stdio flushing, so `body` has to flush buffered output itself.
    try {
      body();
    } catch (...) {
      ::_exit(86);
    }
    ::_exit(0);
  });
}

bool ChildProcess::write(std::string_view bytes, StdinFeed feed) {
  State& s = *state_;
  if (s.in < 0) return false;
  // A pipe may accept only part of the data, so this loops until all is written or an error shows
  // that the reader is gone.
  auto writeSome = [&](const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(s.in, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  };
  if (feed == StdinFeed::whole) return writeSome(bytes.data(), bytes.size());
  for (char c : bytes) {
    if (!writeSome(&c, 1)) return false;
    // Wait (bounded) until the child has taken the byte, so each of its reads sees one.
    for (int i = 0; i < 20000; ++i) {
      int pending = 0;
      if (::ioctl(s.in, FIONREAD, &pending) != 0 || pending == 0) break;
      ::usleep(50);
    }
  }
  return true;
}

void ChildProcess::closeStdin() { closeFd(state_->in); }

void ChildProcess::closeStdout() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.stopOut = true;
  }
  s.poke();
  std::unique_lock lock(s.mutex);
  // Returns only after the collector has closed the read end. Bytes collected so far stay in the
  // buffer.
  s.changed.wait(lock, [&] { return s.outDone; });
}

bool ChildProcess::waitForStdout(std::size_t n, std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.changed.wait_for(lock, timeout, [&] { return s.outBytes.size() >= n || s.outDone; });
  // Tested again because the wait also ends on timeout or end of stream.
  return s.outBytes.size() >= n;
}

bool ChildProcess::waitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  // Searches the whole buffer each time, so text split across two reads is still found.
  s.changed.wait_for(lock, timeout,
                     [&] { return s.errBytes.find(text) != std::string::npos || s.errDone; });
  return s.errBytes.find(text) != std::string::npos;
}

std::string ChildProcess::stdoutSoFar() const {
  std::lock_guard lock(state_->mutex);
  return state_->outBytes;
}

std::string ChildProcess::stderrSoFar() const {
  std::lock_guard lock(state_->mutex);
  return state_->errBytes;
}

bool ChildProcess::running() { return !state_->reap(false); }

int ChildProcess::pid() const { return state_->pid; }

ChildResult ChildProcess::wait(std::chrono::milliseconds timeLimit, bool keepStdinOpen) {
  State& s = *state_;
  if (!keepStdinOpen) closeStdin();
  auto deadline = std::chrono::steady_clock::now() + timeLimit;
  // Reaping comes before the deadline check, so even a limit of 0 ms picks up the status of a
  // child that has already ended.
  while (!s.reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(s.pid, SIGKILL);
      s.reap(true);
      s.result.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  // The child is gone: its ends of the pipes are closed, so the collector drains to the end.
  {
    std::unique_lock lock(s.mutex);
    // Bounded, because a surviving grandchild may hold the pipes open; finish() then stops the
    // collector.
    s.changed.wait_for(lock, 5s, [&] { return s.outDone && s.errDone; });
  }
  s.finish();
  ChildResult r = s.result;
  std::lock_guard lock(s.mutex);
  r.out = s.outBytes;
  r.err = s.errBytes;
  return r;
}

namespace {

ChildResult drive(ChildProcess child, const RunOptions& o) {
  // One deadline covers feeding, holding stdin open and waiting.
  auto deadline = std::chrono::steady_clock::now() + o.timeLimit;
  auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()),
                    0ms);
  };
  std::atomic<bool> fed{false};
  std::thread feeder([&] {
    child.write(o.input, o.feed);
    fed = true;
  });
  while (!fed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  if (!fed) {
    // The child stopped reading: killing it closes the pipe and frees the feeder.
    ::kill(child.pid(), SIGKILL);
    feeder.join();
    // The kill above may already have taken effect, in which case wait() sees an ordinary end, so
    // timedOut is set here explicitly.
    ChildResult r = child.wait(0ms);
    r.timedOut = true;
    return r;
  }
  feeder.join();
  // Handled apart because adding the maximum duration to the current time would overflow.
  if (o.holdOpenFor == kUntilExit) return child.wait(left(), true);
  if (o.holdOpenFor > 0ms) {
    auto until = std::min(std::chrono::steady_clock::now() + o.holdOpenFor, deadline);
    while (std::chrono::steady_clock::now() < until && child.running()) {
      std::this_thread::sleep_for(1ms);
    }
  }
  return child.wait(left());
}

}  // namespace

ChildResult runProgram(const std::string& program, const RunOptions& options) {
  return drive(ChildProcess::start(program, options.args, options.env), options);
}

ChildResult runFunction(std::function<void()> body, const RunOptions& options) {
  return drive(ChildProcess::startFunction(std::move(body), options.env), options);
}

std::string workerProgram() { return VORA_MLX_PATH; }
std::string runnerProgram() { return VORA_COREML_PATH; }

}  // namespace vora::test
