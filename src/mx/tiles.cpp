#include "mx/tiles.h"

#include <dlfcn.h>

#include <ATen/Parallel.h>

#include <limits>
#include <mutex>
#include <stdexcept>

extern "C" void sgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
                       const float* alpha, const float* a, const int* lda, const float* b, const int* ldb,
                       const float* beta, float* c, const int* ldc);

namespace mx::detail {
namespace {

// The BLAS library's thread control, when the library has one (looked up at run time so that any
// BLAS works; without it products keep their own threading).
struct BlasThreads {
  using Set = void (*)(int);
  using Get = int (*)();
  Set set = nullptr;
  Get get = nullptr;
  BlasThreads() {
    set = reinterpret_cast<Set>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    get = reinterpret_cast<Get>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
    if (set == nullptr || get == nullptr) set = nullptr, get = nullptr;
  }
};

const BlasThreads& blasThreads() {
  static const BlasThreads threads;
  return threads;
}

// Tile sections do not nest and do not overlap: the thread count is process-wide.
std::mutex& sectionMutex() {
  static std::mutex m;
  return m;
}

class SingleThreadedBlas {
 public:
  SingleThreadedBlas() : lock_(sectionMutex()) {
    const auto& t = blasThreads();
    if (t.set != nullptr) {
      previous_ = t.get();
      if (previous_ != 1) t.set(1);
    }
  }
  ~SingleThreadedBlas() {
    const auto& t = blasThreads();
    if (t.set != nullptr && previous_ != 1) t.set(previous_);
  }
  SingleThreadedBlas(const SingleThreadedBlas&) = delete;
  SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
  int previous_ = 1;
};

}  // namespace

void parallel_tiles(int64_t count, const std::function<void(int64_t, int64_t)>& body) {
  if (count <= 0) return;
  SingleThreadedBlas single;
  at::parallel_for(0, count, 1, body);
}

void gemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
          int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  if (m <= 0 || n <= 0) return;
  for (int64_t v : {m, n, k, lda, ldb, ldc})
    if (v > std::numeric_limits<int>::max()) throw std::length_error("matrix too large for the BLAS product");
  // Row-major C = A B is column-major C^T = B^T A^T.
  const int mi = static_cast<int>(n), ni = static_cast<int>(m), ki = static_cast<int>(k);
  const int ldai = static_cast<int>(ldb), ldbi = static_cast<int>(lda), ldci = static_cast<int>(ldc);
  const char ta = trans_b ? 'T' : 'N', tb = trans_a ? 'T' : 'N';
  sgemm_(&ta, &tb, &mi, &ni, &ki, &alpha, b, &ldai, a, &ldbi, &beta, c, &ldci);
}

}  // namespace mx::detail
