// Parallel work over independent tiles, each of which calls the BLAS product single-threaded.
//
// The backend's products parallelise inside one call, which pays off for large products but not
// for the many small products of blocked attention or a transposed convolution: there each call
// would wake the BLAS thread pool for a few microseconds of work. These helpers run the tiles on
// the backend's thread pool and keep the BLAS library to the calling thread meanwhile.
#pragma once

#include <cstdint>
#include <functional>

namespace mx::detail {

// Calls body(begin, end) over sub-ranges of [0, count) on the backend's threads, with the BLAS
// library single-threaded for the duration. Exceptions from body propagate to the caller.
void parallel_tiles(int64_t count, const std::function<void(int64_t, int64_t)>& body);

// Row-major single-precision product C = alpha * op(A) * op(B) + beta * C, where op(A) is
// [m, k] and op(B) is [k, n]; lda, ldb and ldc are the row strides of A, B and C as stored
// (A stored [k, m] when trans_a, B stored [n, k] when trans_b).
void gemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
          int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc);

}  // namespace mx::detail
