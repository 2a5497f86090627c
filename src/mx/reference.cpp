/*
 * Computes matrix products, attention and convolutions with plain ATen calls. Each routine
 * converts its inputs to float32, runs the library call and wraps the tensor as an array. The
 * BackendBlasThreads guard at the top of each body raises the BLAS thread count and puts it back
 * to 1 on exit, by exception too.
 */
#include "mx/reference.h"

#include "mx/backend.h"
#include "mx/tiles.h"

namespace mx::reference {

using detail::compute;
using detail::guarded;
using detail::result;

// Each routine runs with the BLAS library's own threads, as the backend would run it.

array batched_matmul(const array& a, const array& b) {
  return guarded("batched_matmul", {&a, &b}, [&] {
    detail::BackendBlasThreads threads;
    return result(at::matmul(compute(a, float32), compute(b, float32)), float32);
  });
}

array looped_matmul(const array& a, const array& b) {
  return guarded("looped_matmul", {&a, &b}, [&] {
    detail::BackendBlasThreads threads;
    auto x = compute(a, float32), y = compute(b, float32);
    auto out = at::empty({x.size(0), x.size(1), y.size(2)}, x.options());
    for (int64_t i = 0; i < x.size(0); ++i) {
      auto o = out[i];
      // `o` is a view of out, so the product is written straight into the batch's slot without a
      // temporary.
      at::mm_out(o, x[i], y[i]);
    }
    return result(out, float32);
  });
}

array attention(const array& queries, const array& keys, const array& values, float scale) {
  return guarded("attention", {&queries, &keys, &values}, [&] {
    detail::BackendBlasThreads threads;
    auto q = compute(queries, float32), k = compute(keys, float32), v = compute(values, float32);
    auto out = at::empty({q.size(0), q.size(1), q.size(2), v.size(3)}, q.options());
    for (int64_t b = 0; b < q.size(0); ++b)
      for (int64_t h = 0; h < q.size(1); ++h) {
        // For one batch element and head, the scores are [queries, keys]; softmax over dimension 1
        // makes the weights of each query sum to 1 across the keys.
        auto w = at::softmax(at::mm(q[b][h], k[b][h].t()) * scale, 1);
        auto o = out[b][h];
        at::mm_out(o, w, v[b][h]);
      }
    return result(out, float32);
  });
}

array conv_transpose2d(const array& input, const array& weight, std::pair<int, int> stride,
                       std::pair<int, int> padding) {
  return guarded("conv_transpose2d", {&input, &weight}, [&] {
    detail::BackendBlasThreads threads;
    // ATen wants channels first: [N, H, W, C] becomes [N, C, H, W] here, and the permutation at
    // the end undoes it.
    auto x = compute(input, float32).permute({0, 3, 1, 2});
    // The weight arrives as [out, KH, KW, in].
    auto w = compute(weight, float32).permute({3, 0, 1, 2});  // [in, out, KH, KW]
    auto y = at::conv_transpose2d(x, w, {}, {stride.first, stride.second}, {padding.first, padding.second});
    return result(y.permute({0, 2, 3, 1}), float32);
  });
}

array conv2d_channels_first(const array& input, const array& weight, std::pair<int, int> padding) {
  return guarded("conv2d", {&input, &weight}, [&] {
    detail::BackendBlasThreads threads;
    // No bias and stride 1; the arrays are already in ATen's order, so nothing is permuted.
    auto y = at::conv2d(compute(input, float32), compute(weight, float32), {}, 1,
                        {padding.first, padding.second});
    return result(y, float32);
  });
}

}  // namespace mx::reference
