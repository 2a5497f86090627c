/*
 * Sums wall time and reported operation counts by name for the outermost scopes of one thread.
 * start() stores that thread and raises the flag; scopes and flops() check both through
 * onRecorder(), and stop() lowers the flag and returns the sums sorted by time. Nesting depth and
 * pending operations are thread-local, so the lock is needed only around the shared map.
 */
#include "mx/profile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace mx::profile {

namespace {

std::atomic<bool> recording{false};
std::thread::id recorder;
std::mutex entriesLock;
std::map<std::string, Entry> entries;

thread_local int depth = 0;
thread_local double pendingFlops = 0;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool onRecorder() { return recording.load(std::memory_order_relaxed) && std::this_thread::get_id() == recorder; }

}  // namespace

void start() {
  std::lock_guard<std::mutex> lock(entriesLock);
  entries.clear();
  recorder = std::this_thread::get_id();
  recording.store(true, std::memory_order_release);
}

std::vector<Entry> stop() {
  recording.store(false, std::memory_order_release);
  std::lock_guard<std::mutex> lock(entriesLock);
  std::vector<Entry> out;
  for (auto& [name, e] : entries) out.push_back(e);
  entries.clear();
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.seconds > b.seconds; });
  return out;
}

Scope::Scope(const char* name) noexcept {
  if (!onRecorder()) return;
  nested_ = true;
  // If A calls B, A finds depth 0 and takes the name; B finds 1 and keeps name_ null, so its time
  // and operations count in A.
  if (depth++ > 0) return;
  name_ = name;
  pendingFlops = 0;
  startNs_ = nowNs();
}

Scope::~Scope() {
  // Tests nested_ and not the recording flag: a scope still open when stop() runs must take back
  // its own increment, or depth would stay above zero.
  if (!nested_) return;
  --depth;
  if (!name_) return;
  const double seconds = static_cast<double>(nowNs() - startNs_) * 1e-9;
  try {
    std::lock_guard<std::mutex> lock(entriesLock);
    Entry& e = entries[name_];
    e.name = name_;
    ++e.calls;
    e.seconds += seconds;
    e.flops += pendingFlops;
  } catch (...) {
    // A failed insertion only loses this sample.
  }
}

void flops(double count) noexcept {
  if (onRecorder() && depth > 0) pendingFlops += count;
}

}  // namespace mx::profile
