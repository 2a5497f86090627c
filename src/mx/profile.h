// Where the time of a computation goes, operation by operation.
//
// While a recording is open, every outermost array operation called on the recording thread is
// timed (the backend computes eagerly, so an operation's wall time is its work, its threads
// included) and summed under its name, with the floating-point operations that the products
// and convolutions report. Operations that other operations call, and operations called from
// other threads (the inside of a parallel tile), count in their caller. Layers outside the array
// layer that compute on their own (fused kernels) open a Scope of their own name.
//
// Closed, the cost is one relaxed atomic load per operation. One recording at a time per process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mx::profile {

struct Entry {
  std::string name;
  int64_t calls = 0;
  double seconds = 0;
  double flops = 0;  // multiply-adds x 2 of the products, convolutions and attention reported
};

// Opens a recording on the calling thread (clearing any earlier one).
void start();
// Closes the recording and returns its entries, the most expensive first.
std::vector<Entry> stop();

// Times what runs between construction and destruction under `name` when it is the outermost
// timed region of the recording thread; otherwise does nothing. `name` must outlive the
// recording (a string literal).
class Scope {
 public:
  explicit Scope(const char* name) noexcept;
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  const char* name_ = nullptr;  // set when this is the outermost timed region
  bool nested_ = false;         // counted in the recording thread's depth
  int64_t startNs_ = 0;
};

// Adds `count` floating-point operations to the outermost open Scope of the recording thread.
void flops(double count) noexcept;

}  // namespace mx::profile
