// Real FFTs along one axis: rfft unscaled, irfft scaled by 1/n. irfft ignores the imaginary
// parts of the DC bin and (for even n) the Nyquist bin.
#pragma once

#include "mx/array.h"

namespace mx::fft {

// Real input (any float type) of length >= n along `axis` is cut (or zero-padded) to n;
// returns complex64 with n/2 + 1 bins on that axis. The axis is required here, so that
// rfft(a, k) always means the overload below (axis k, n = shape(k)).
array rfft(const array& a, int n, int axis);
array rfft(const array& a, int axis = -1);  // n = shape(axis)
// complex64 input with n/2 + 1 bins (cut or zero-padded) on `axis`; returns float32 of length n.
array irfft(const array& a, int n, int axis = -1);

}  // namespace mx::fft
