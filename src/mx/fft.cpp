#include "mx/fft.h"

#include "mx/backend.h"

namespace mx::fft {

using detail::fail;
using detail::guarded;

array rfft(const array& a, int n, int axis) {
  return guarded("rfft", {&a}, [&] {
    int d = detail::normalize_axis(axis, a.ndim(), "rfft");
    if (n < 1) fail("rfft", "size " + std::to_string(n) + " is not positive");
    if (a.dtype() == complex64) fail("rfft", "input must be real");
    auto t = detail::compute(a, float32);
    return detail::wrap(at::fft_rfft(t, n, d), complex64);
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
    const int64_t bins = n / 2 + 1;
    auto t = detail::compute(a, complex64);
    int64_t have = t.size(d);
    if (have >= bins) {
      t = t.narrow(d, 0, bins).clone();
    } else {
      std::vector<int64_t> s(t.sizes().begin(), t.sizes().end());
      s[d] = bins - have;
      t = at::cat({t, at::zeros(s, t.options())}, d);
    }
    // The inverse of a real signal has no imaginary part at DC and (even n) Nyquist.
    auto im = at::imag(t);
    im.select(d, 0).zero_();
    if (n % 2 == 0) im.select(d, bins - 1).zero_();
    return detail::wrap(at::fft_irfft(t, n, d), float32);
  });
}

}  // namespace mx::fft
