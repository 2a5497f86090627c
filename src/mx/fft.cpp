#include "mx/fft.h"

#include <algorithm>

#include "mx/backend.h"
#include "mx/fft_rows.h"
#include "mx/tiles.h"

namespace mx::detail {

void rfft_rows(const float* in, int64_t rows, int64_t n, std::complex<float>* out) {
  if (rows <= 0) return;
  c10::InferenceMode inference;
  try {
    const at::Tensor src = at::from_blob(const_cast<float*>(in), {rows, n}, at::kFloat);
    at::Tensor dst = at::from_blob(out, {rows, n / 2 + 1}, at::kComplexFloat);
    dst.copy_(at::fft_rfft(src, n, 1));
  } catch (const c10::Error& e) {
    fail("rfft", one_line(e.msg()));
  }
}

void irfft_rows(const std::complex<float>* in, int64_t rows, int64_t n, float* out) {
  if (rows <= 0) return;
  c10::InferenceMode inference;
  try {
    const at::Tensor src = at::from_blob(const_cast<std::complex<float>*>(in), {rows, n / 2 + 1}, at::kComplexFloat);
    at::Tensor dst = at::from_blob(out, {rows, n}, at::kFloat);
    dst.copy_(at::fft_irfft(src, n, 1));
  } catch (const c10::Error& e) {
    fail("irfft", one_line(e.msg()));
  }
}

}  // namespace mx::detail

namespace mx::fft {

using detail::fail;
using detail::guarded;

namespace {

// Transforms per backend call: a block's input and output stay in a core's cache while the
// result is copied into place.
constexpr int64_t kRowsPerCall = 16;

// `t` with `axis` moved last and the other axes merged into one: [rows, length], a view unless
// the other axes cannot be merged without a copy.
at::Tensor as_rows(const at::Tensor& t, int axis) {
  const at::Tensor x = t.movedim(axis, -1);
  int64_t rows = 1;
  for (int64_t i = 0; i + 1 < x.dim(); ++i) rows *= x.size(i);
  return x.reshape({rows, x.size(-1)});
}

// out [rows, m] = transform(block) for blocks of the rows of `rows` [rows, length], on the
// backend's threads; `cost` is the work of one row. The pocketfft transforms of the backend run
// one thread per call, so the rows are what spreads over the cores.
template <typename Transform>
void by_blocks(const at::Tensor& rows, at::Tensor& out, int64_t cost, const Transform& transform) {
  const int64_t R = rows.size(0);
  const int64_t blocks = (R + kRowsPerCall - 1) / kRowsPerCall;
  detail::parallel_work(blocks, R * cost, [&](int64_t begin, int64_t end) {
    // Inference mode is per thread: without it the copy into the (inference) output is refused.
    c10::InferenceMode inference;
    for (int64_t b = begin; b < end; ++b) {
      const int64_t r0 = b * kRowsPerCall, n = std::min(kRowsPerCall, R - r0);
      out.narrow(0, r0, n).copy_(transform(rows.narrow(0, r0, n)));
    }
  });
}

// The output of a transform along `axis` with `length` values there, as [rows, length] to fill
// and as the array it becomes.
struct Output {
  at::Tensor rows;
  at::Tensor full;
};

Output output_like(const at::Tensor& t, int axis, int64_t length, at::ScalarType type) {
  std::vector<int64_t> sizes(t.sizes().begin(), t.sizes().end());
  sizes.erase(sizes.begin() + axis);
  sizes.push_back(length);
  at::Tensor moved = at::empty(sizes, t.options().dtype(type));
  return {moved.view({-1, length}), moved.movedim(-1, axis)};
}

int64_t transform_cost(int64_t n) {
  int64_t log = 1;
  while ((int64_t{1} << log) < n) ++log;
  return n * log;
}

}  // namespace

array rfft(const array& a, int n, int axis) {
  return guarded("rfft", {&a}, [&] {
    int d = detail::normalize_axis(axis, a.ndim(), "rfft");
    if (n < 1) fail("rfft", "size " + std::to_string(n) + " is not positive");
    if (a.dtype() == complex64) fail("rfft", "input must be real");
    auto t = detail::compute(a, float32);
    Output out = output_like(t, d, n / 2 + 1, at::kComplexFloat);
    if (out.rows.numel() > 0) {
      const at::Tensor rows = as_rows(t, d);
      by_blocks(rows, out.rows, transform_cost(n), [&](const at::Tensor& block) { return at::fft_rfft(block, n, 1); });
    }
    return detail::wrap(out.full, complex64);
  });
}

array rfft(const array& a, int axis) {
  int d = a.ndim() > 0 ? detail::normalize_axis(axis, a.ndim(), "rfft") : 0;
  if (a.ndim() == 0) throw error("rfft: 0-d input");
  return rfft(a, static_cast<int>(a.shape(d)), axis);
}

array irfft(const array& a, int n, int axis) {
  return guarded("irfft", {&a}, [&] {
    int d = detail::normalize_axis(axis, a.ndim(), "irfft");
    if (n < 1) fail("irfft", "size " + std::to_string(n) + " is not positive");
    auto t = detail::compute(a, complex64);
    Output out = output_like(t, d, n, at::kFloat);
    if (out.rows.numel() > 0) {
      // The backend cuts or zero-pads each block to n / 2 + 1 bins, and its inverse reads only
      // the real parts of the DC and (even n) Nyquist bins, as a real signal's spectrum has.
      const at::Tensor rows = as_rows(t, d);
      by_blocks(rows, out.rows, transform_cost(n), [&](const at::Tensor& block) { return at::fft_irfft(block, n, 1); });
    }
    return detail::wrap(out.full, float32);
  });
}

}  // namespace mx::fft
