#include "mx/tiles.h"
#include "mx/transforms.h"

#include <dlfcn.h>
#include <immintrin.h>
#include <oneapi/dnnl/dnnl.h>
#include <omp.h>

#include <ATen/Parallel.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>

#include "mx/backend.h"

extern "C" void sgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
                       const float* alpha, const float* a, const int* lda, const float* b, const int* ldb,
                       const float* beta, float* c, const int* ldc);
extern "C" void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
                       const double* a, const int* lda, const double* beta, double* c, const int* ldc);

namespace mx::detail {

namespace {

// Looked up at run time so that any BLAS works; one without the call keeps its own threading.
void set_blas_threads(int count) {
  using Set = void (*)(int);
  static const auto set = reinterpret_cast<Set>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
  if (set != nullptr) set(count);
}

}  // namespace

void use_single_threaded_blas() { set_blas_threads(1); }

BackendBlasThreads::BackendBlasThreads() { set_blas_threads(at::get_num_threads()); }
BackendBlasThreads::~BackendBlasThreads() { set_blas_threads(1); }

int64_t compute_threads() { return static_cast<int64_t>(at::get_num_threads()); }

bool in_parallel_region() { return at::in_parallel_region() || omp_in_parallel(); }

void parallel_tiles(int64_t count, const std::function<void(int64_t, int64_t)>& body) {
  if (count <= 0) return;
  at::parallel_for(0, count, 1, body);
}

namespace {

// Below this contraction length the BLAS library's kernel is the faster one here; from it on the
// oneDNN kernel (whose code is generated for the processor at hand) runs about twice as fast.
constexpr int64_t kShortContraction = 16;

// Holds the calling thread's OpenMP thread count at 1 while it lives, outside parallel regions:
// the oneDNN product threads itself otherwise, and these products are single-threaded by contract.
class SingleThreaded {
 public:
  SingleThreaded() : outside_(!omp_in_parallel()) {
    if (outside_) {
      saved_ = omp_get_max_threads();
      if (saved_ != 1) omp_set_num_threads(1);
    }
  }
  ~SingleThreaded() {
    if (outside_ && saved_ != 1) omp_set_num_threads(saved_);
  }
  SingleThreaded(const SingleThreaded&) = delete;
  SingleThreaded& operator=(const SingleThreaded&) = delete;

 private:
  bool outside_;
  int saved_ = 1;
};

}  // namespace

bool TeamBarrier::wait() {
  if (size_ <= 1) return !aborted_.load(std::memory_order_acquire);
  const uint32_t generation = generation_.load(std::memory_order_acquire);
  if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == size_) {
    arrived_.store(0, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    generation_.notify_all();
    return !aborted_.load(std::memory_order_acquire);
  }
  // Steps of a shared recurrence last microseconds: spin a little before sleeping, so that a
  // member rarely pays a wake-up, but never hold a CPU for long that another member may need.
  for (int spin = 0; spin < 4096; ++spin) {
    if (generation_.load(std::memory_order_acquire) != generation) return !aborted_.load(std::memory_order_acquire);
    _mm_pause();
  }
  while (generation_.load(std::memory_order_acquire) == generation) generation_.wait(generation, std::memory_order_acquire);
  return !aborted_.load(std::memory_order_acquire);
}

void TeamBarrier::abort() {
  aborted_.store(true, std::memory_order_release);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  generation_.notify_all();
}

void parallel_team(int64_t wanted, const std::function<void(int64_t, int64_t, TeamBarrier&)>& body) {
  const int64_t available = in_parallel_region() ? 1 : compute_threads();
  const int64_t size = std::max<int64_t>(1, std::min(wanted, available));
  if (size == 1) {
    TeamBarrier barrier(1);
    body(0, 1, barrier);
    return;
  }
  std::exception_ptr error;
  std::atomic<bool> failed{false};
  // The runtime may start fewer threads than asked for: the team is however many it started.
  std::unique_ptr<TeamBarrier> shared;
#pragma omp parallel num_threads(static_cast<int>(size))
  {
#pragma omp single
    shared.reset(new TeamBarrier(omp_get_num_threads()));
    TeamBarrier& barrier = *shared;
    const int64_t rank = omp_get_thread_num();
    try {
      body(rank, barrier.size_, barrier);
    } catch (...) {
      if (!failed.exchange(true)) error = std::current_exception();
      barrier.abort();
    }
  }
  if (error) std::rethrow_exception(error);
}

void parallel_claims(int64_t tasks, const std::function<void(const std::function<bool(int64_t&)>&)>& body) {
  if (tasks <= 0) return;
  std::atomic<int64_t> next{0};
  const std::function<bool(int64_t&)> claim = [&next, tasks](int64_t& t) {
    t = next.fetch_add(1, std::memory_order_relaxed);
    return t < tasks;
  };
  const int64_t threads = in_parallel_region() ? 1 : std::min(tasks, compute_threads());
  if (threads <= 1) {
    body(claim);
    return;
  }
  at::parallel_for(0, threads, 1, [&](int64_t, int64_t) { body(claim); });
}

void parallel_work(int64_t count, int64_t work, const std::function<void(int64_t, int64_t)>& body) {
  if (count <= 0) return;
  constexpr int64_t kMinWork = 100000;
  if (count == 1 || work < kMinWork || at::in_parallel_region()) {
    body(0, count);
    return;
  }
  at::parallel_for(0, count, 1, body);
}

void gemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
          int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  if (m <= 0 || n <= 0) return;
  if (k >= kShortContraction) {
    SingleThreaded one;
    const dnnl_status_t status = dnnl_sgemm(trans_a ? 'T' : 'N', trans_b ? 'T' : 'N', m, n, k, alpha, a, lda, b,
                                            ldb, beta, c, ldc);
    if (status != dnnl_success) throw std::invalid_argument("matrix product: invalid arguments to the product kernel");
    return;
  }
  for (int64_t v : {m, n, k, lda, ldb, ldc})
    if (v > std::numeric_limits<int>::max()) throw std::length_error("matrix too large for the BLAS product");
  // Row-major C = A B is column-major C^T = B^T A^T.
  const int mi = static_cast<int>(n), ni = static_cast<int>(m), ki = static_cast<int>(k);
  // A leading dimension is at least 1 even for an empty contraction, where nothing is read.
  const int ldai = static_cast<int>(std::max<int64_t>(ldb, 1));
  const int ldbi = static_cast<int>(std::max<int64_t>(lda, 1));
  const int ldci = static_cast<int>(std::max<int64_t>(ldc, 1));
  const char ta = trans_b ? 'T' : 'N', tb = trans_a ? 'T' : 'N';
  sgemm_(&ta, &tb, &mi, &ni, &ki, &alpha, b, &ldai, a, &ldbi, &beta, c, &ldci);
}

void gram_lower(int64_t n, int64_t k, const double* a, int64_t lda, double* c, int64_t ldc) {
  if (n <= 0 || k <= 0) return;
  for (int64_t v : {n, k, lda, ldc})
    if (v > std::numeric_limits<int>::max()) throw std::length_error("matrix too large for the BLAS product");
  // The row-major [n, k] A is the column-major [k, n] matrix B, and A·Aᵀ = BᵀB; the upper triangle
  // of a column-major matrix is the lower triangle of the same memory read row-major.
  const int ni = static_cast<int>(n), ki = static_cast<int>(k), ldai = static_cast<int>(lda),
            ldci = static_cast<int>(ldc);
  const double one = 1.0;
  dsyrk_("U", "T", &ni, &ki, &one, a, &ldai, &one, c, &ldci);
}

namespace {

// Below this many multiply-adds a product runs on the calling thread.
constexpr double kParallelWork = 1 << 21;
// Tiles are not cut below these sizes: a BLAS call needs some rows and columns to reach speed.
constexpr int64_t kMinRows = 32, kMinColumns = 64;

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Halves, rounded up to a multiple of `unit`.
int64_t half(int64_t size, int64_t unit) { return ceil_div(ceil_div(size, 2), unit) * unit; }

}  // namespace

void tiled_products(int64_t count, int64_t m, int64_t n, int64_t k, const MatrixOperand& a,
                    const MatrixOperand& b, float* c) {
  tiled_products(count, m, n, k, a, b, c, TileEpilogue());
}

void tiled_products(int64_t count, int64_t m, int64_t n, int64_t k, const MatrixOperand& a,
                    const MatrixOperand& b, float* c, const TileEpilogue& epilogue) {
  if (count <= 0 || m <= 0 || n <= 0) return;
  if (k == 0) {
    std::fill(c, c + count * m * n, 0.0f);
    if (epilogue) {
      for (int64_t p = 0; p < count; ++p) epilogue(p, 0, 0, m, n, c + p * m * n, n);
    }
    return;
  }
  // Cut the larger side of the tile in half until every thread has a tile.
  int64_t tm = m, tn = n;
  const auto threads = static_cast<int64_t>(at::get_num_threads());
  const bool parallel = static_cast<double>(count) * m * n * k >= kParallelWork && !at::in_parallel_region();
  while (parallel && count * ceil_div(m, tm) * ceil_div(n, tn) < threads) {
    if (tm >= tn && tm >= 2 * kMinRows) tm = half(tm, 8);
    else if (tn >= 2 * kMinColumns) tn = half(tn, 16);
    else if (tm >= 2 * kMinRows) tm = half(tm, 8);
    else break;
  }
  const int64_t rowTiles = ceil_div(m, tm), columnTiles = ceil_div(n, tn);
  auto run = [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      const int64_t p = t / (rowTiles * columnTiles), rest = t % (rowTiles * columnTiles);
      const int64_t i0 = (rest / columnTiles) * tm, j0 = (rest % columnTiles) * tn;
      const int64_t rows = std::min(tm, m - i0), columns = std::min(tn, n - j0);
      const float* ap = a.data + a.offsets[p] + (a.transposed ? i0 : i0 * a.ld);
      const float* bp = b.data + b.offsets[p] + (b.transposed ? j0 * b.ld : j0);
      float* cp = c + p * m * n + i0 * n + j0;
      gemm(a.transposed, b.transposed, rows, columns, k, 1.0f, ap, a.ld, bp, b.ld, 0.0f, cp, n);
      if (epilogue) epilogue(p, i0, j0, rows, columns, cp, n);
    }
  };
  const int64_t tiles = count * rowTiles * columnTiles;
  if (parallel && tiles > 1) at::parallel_for(0, tiles, 1, run);
  else run(0, tiles);
}

}  // namespace mx::detail

namespace mx {

void release_compute_threads() { omp_pause_resource(omp_pause_soft, omp_get_initial_device()); }

void prepare_compute_threads() {
  detail::ensure_init();
  // One task per thread; each initialises the per-thread state both through the header's lazy
  // initialisation and through the library's own (get_num_threads).
  const int64_t threads = detail::compute_threads();
  at::parallel_for(0, threads, 1, [](int64_t, int64_t) {
    at::internal::lazy_init_num_threads();
    static_cast<void>(at::get_num_threads());
  });
}

}  // namespace mx

