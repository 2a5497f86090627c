// Parallel work over independent tiles on the backend's thread pool, and the single-threaded BLAS
// product the tiles call.
//
// Every process that uses the array layer runs one pool of compute threads: the backend's OpenMP
// threads. The BLAS library is held to the calling thread for good (use_single_threaded_blas), and
// products are split into tiles here instead. Two pools that take turns at every layer steal each
// other's cores while their idle threads wait, which cost more than half of the time of
// transformer networks on 8 cores.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace mx::detail {

// Holds the BLAS library to one thread for the rest of the process. Called once at start-up.
void use_single_threaded_blas();

// Gives the BLAS library one thread per core while it lives, as the library runs on its own. The
// backend's plain routines that benchmarks measure against run this way. Not for concurrent use.
class BackendBlasThreads {
 public:
  BackendBlasThreads();
  ~BackendBlasThreads();
  BackendBlasThreads(const BackendBlasThreads&) = delete;
  BackendBlasThreads& operator=(const BackendBlasThreads&) = delete;
};

// Calls body(begin, end) over sub-ranges of [0, count) on the backend's threads. Inside a
// parallel region the whole range runs on the calling thread. Exceptions from body propagate to
// the caller.
void parallel_tiles(int64_t count, const std::function<void(int64_t, int64_t)>& body);

// Threads of the backend's pool that parallel_tiles shares work among.
int64_t compute_threads();

// Whether the calling thread runs inside one of the pool's parallel regions (where work runs on
// the calling thread alone).
bool in_parallel_region();

// The meeting point of a team of threads started by parallel_team.
class TeamBarrier {
 public:
  // Waits until every member of the team has called wait() as often as this one (or a member has
  // failed). Returns false when a member has failed: its work is lost and the caller should
  // return at once.
  bool wait();
  // Marks the team failed and frees every member waiting now or later.
  void abort();

 private:
  friend void parallel_team(int64_t, const std::function<void(int64_t, int64_t, TeamBarrier&)>&);
  explicit TeamBarrier(int64_t size) : size_(size) {}
  const int64_t size_;
  std::atomic<int64_t> arrived_{0};
  std::atomic<uint32_t> generation_{0};
  std::atomic<bool> aborted_{false};
};

// Runs body(rank, size, barrier) on `size` threads of the backend's pool at once, rank 0 to
// size - 1, for work that needs every member at every step (a recurrence whose steps are shared
// out). `size` is at most `wanted`: fewer when the pool has fewer threads, and 1 (the calling
// thread alone) inside a parallel region. An exception thrown by body aborts the barrier (so
// that no member waits for the one that failed) and is rethrown here once every member has
// returned.
void parallel_team(int64_t wanted, const std::function<void(int64_t rank, int64_t size, TeamBarrier& barrier)>& body);

// Runs body(claim) once on each of up to compute_threads() threads (never more than `tasks`),
// where claim(t) sets t to the next unclaimed task of [0, tasks) and returns false once every
// task has been claimed: each task runs once, on whichever thread asks first. For tasks that do
// not share data from one to the next, where a static share of equal tasks would leave the
// threads of the faster cores waiting for the slowest. Inside a parallel region everything runs
// on the calling thread. Exceptions from body propagate to the caller.
void parallel_claims(int64_t tasks, const std::function<void(const std::function<bool(int64_t&)>& claim)>& body);

// parallel_tiles for a job whose whole cost is about `work` element operations: below about a
// hundred thousand the whole range runs on the calling thread.
void parallel_work(int64_t count, int64_t work, const std::function<void(int64_t, int64_t)>& body);

// Row-major single-precision product C = alpha * op(A) * op(B) + beta * C, where op(A) is
// [m, k] and op(B) is [k, n]; lda, ldb and ldc are the row strides of A, B and C as stored
// (A stored [k, m] when trans_a, B stored [n, k] when trans_b). Runs on the calling thread only:
// oneDNN's kernel for most products, the BLAS library's for contractions shorter than 16.
void gemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
          int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc);

// Double-precision C += A·Aᵀ on the lower triangle of the row-major [n, n] matrix C (elements
// (i, j) with j <= i, row stride ldc), A row-major [n, k] with row stride lda; the elements above
// the diagonal are left as they were. Runs on the calling thread only (the BLAS library's kernel).
void gram_lower(int64_t n, int64_t k, const double* a, int64_t lda, double* c, int64_t ldc);

// One operand of a batch of products: element (i, j) of product p is at
// data[offsets[p] + i * ld + j], or data[offsets[p] + j * ld + i] when transposed.
struct MatrixOperand {
  const float* data;
  const int64_t* offsets;  // one per product
  int64_t ld;
  bool transposed;
};

// C_p = A_p B_p for p < count, each [m, k] x [k, n], into c (count * m * n floats, row-major),
// split into tiles of rows and columns so that every thread has a share.
void tiled_products(int64_t count, int64_t m, int64_t n, int64_t k, const MatrixOperand& a,
                    const MatrixOperand& b, float* c);

// Work on a finished tile of product p while it is still in cache: rows [i0, i0 + rows) and
// columns [j0, j0 + columns) of C_p, stored from c with row stride ldc. Runs on the thread that
// computed the tile, once per tile; tiles of one call never overlap.
using TileEpilogue = std::function<void(int64_t p, int64_t i0, int64_t j0, int64_t rows, int64_t columns, float* c,
                                        int64_t ldc)>;
// tiled_products, then `epilogue` on every tile.
void tiled_products(int64_t count, int64_t m, int64_t n, int64_t k, const MatrixOperand& a,
                    const MatrixOperand& b, float* c, const TileEpilogue& epilogue);

}  // namespace mx::detail
