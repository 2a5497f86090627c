#include "demucs/layers/stft_kernels.h"

#include <algorithm>
#include <bit>
#include <complex>
#include <limits>
#include <string>

#include "demucs/layers/layer_error.h"
#include "mx/fft_rows.h"
#include "mx/ops.h"
#include "mx/profile.h"
#include "mx/tiles.h"
#include "mx/vector_clones.h"

namespace demucs {

namespace {

// Frames per block: 16 frames of 4096 samples and their spectra take 512 KiB, within a core's
// second-level cache.
constexpr int64_t kFrameBlock = 16;
// Hops of output per task of the inverse: a task transforms the frames that reach its range,
// so the frames at each end are transformed by both neighbours (3 of 64 for nFFT = 4·hop).
constexpr int64_t kOutputHops = 64;

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// The element loops, built for several vector widths (each element's arithmetic is the same at
// every width).
VORA_VECTOR_CLONES void multiplyInto(const float* a, const float* b, int64_t n, float* out) {
  for (int64_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

VORA_VECTOR_CLONES void addProduct(const float* a, const float* b, int64_t n, float* acc) {
  for (int64_t i = 0; i < n; ++i) acc[i] += a[i] * b[i];
}

VORA_VECTOR_CLONES void addInto(const float* a, int64_t n, float* acc) {
  for (int64_t i = 0; i < n; ++i) acc[i] += a[i];
}

VORA_VECTOR_CLONES void divideByClamped(const float* den, float floorValue, int64_t n, float* acc) {
  for (int64_t i = 0; i < n; ++i) acc[i] /= std::max(den[i], floorValue);
}

int64_t reflect(int64_t q, const Reflection& r) {
  if (r.clamped) {
    if (q < 0) return std::min(r.length - 1, -q);
    if (q >= r.length) return std::max<int64_t>(2 * r.length - 2 - q, 0);
    return q;
  }
  if (q < 0) return -q;
  if (q >= r.length) return 2 * r.length - 2 - q;
  return q;
}

// The sample a padded position reads; out of range (negative or >= T) when a plain reflection
// would have to reflect twice.
int64_t source(int64_t p, const std::vector<Reflection>& padding) {
  for (const Reflection& r : padding) {
    const int64_t q = p - r.offset;
    if (!r.clamped && (q <= -r.length || q >= 2 * r.length - 1)) return -1;
    p = reflect(q, r);
  }
  return p;
}

}  // namespace

mx::array stftPlanes(const mx::array& x, const std::vector<float>& window, int64_t hop, int64_t start,
                     int64_t count, const std::vector<Reflection>& padding, int64_t keep) {
  mx::profile::Scope timed("stft");
  if (x.ndim() != 2) throw LayerError("stftPlanes expects [rows, T], got " + mx::shape_string(x.shape()));
  const int64_t rows = x.shape(0), T = x.shape(1), nFFT = static_cast<int64_t>(window.size());
  const int64_t bins = nFFT / 2 + 1;
  if (nFFT < 1 || hop < 1 || start < 0 || count < 0 || keep < 0 || keep > bins) {
    throw LayerError("stftPlanes: invalid frames (nFFT " + std::to_string(nFFT) + ", hop " + std::to_string(hop) +
                     ", keep " + std::to_string(keep) + ")");
  }
  if (!padding.empty() && padding.back().length != T) {
    throw LayerError("stftPlanes: the padding ends at " + std::to_string(padding.back().length) +
                     " samples, the signal has " + std::to_string(T));
  }
  // Positions [lo, hi) map to p − shift through every step (none reflects there).
  int64_t lo = 0, hi = padding.empty() ? T : std::numeric_limits<int64_t>::max(), shift = 0;
  for (const Reflection& r : padding) {
    shift += r.offset;
    lo = std::max(lo, shift);
    hi = std::min(hi, shift + r.length);
  }
  const int64_t first = start * hop, last = (start + count - 1) * hop + nFFT;  // positions read
  auto check = [&](int64_t from, int64_t to) {
    for (int64_t p = from; p < to; ++p) {
      const int64_t s = source(p, padding);
      if (s < 0 || s >= T) {
        throw LayerError("stftPlanes: position " + std::to_string(p) + " falls outside the " + std::to_string(T) +
                         "-sample signal");
      }
    }
  };
  if (count > 0 && rows > 0) {
    check(first, std::min(last, lo));  // the reflected edges
    check(std::max(first, hi), last);
  }
  const mx::array data = mx::contiguous(mx::astype(x, mx::float32));
  const float* xp = data.data<float>();
  const float* w = window.data();
  return mx::make_array({rows, 2, keep, count}, mx::float32, [&](void* out) {
    auto* o = static_cast<float*>(out);
    const int64_t blocks = ceilDiv(count, kFrameBlock);
    mx::detail::parallel_work(rows * blocks, rows * count * nFFT * 8, [&](int64_t begin, int64_t end) {
      std::vector<float> frames(static_cast<size_t>(kFrameBlock * nFFT));
      std::vector<std::complex<float>> spectra(static_cast<size_t>(kFrameBlock * bins));
      for (int64_t task = begin; task < end; ++task) {
        const int64_t r = task / blocks, j0 = (task % blocks) * kFrameBlock, nb = std::min(kFrameBlock, count - j0);
        const float* signal = xp + r * T;
        for (int64_t j = 0; j < nb; ++j) {
          const int64_t p0 = (start + j0 + j) * hop;
          float* frame = frames.data() + j * nFFT;
          if (p0 >= lo && p0 + nFFT <= hi) {
            multiplyInto(w, signal + (p0 - shift), nFFT, frame);
          } else {
            for (int64_t i = 0; i < nFFT; ++i) frame[i] = w[i] * signal[source(p0 + i, padding)];
          }
        }
        mx::detail::rfft_rows(frames.data(), nb, nFFT, spectra.data());
        float* re = o + r * 2 * keep * count + j0;
        float* im = re + keep * count;
        for (int64_t b = 0; b < keep; ++b) {
          for (int64_t j = 0; j < nb; ++j) {
            const std::complex<float> z = spectra[static_cast<size_t>(j * bins + b)];
            re[b * count + j] = z.real();
            im[b * count + j] = z.imag();
          }
        }
      }
    });
  });
}

mx::array istftFromPlanes(const mx::array& planes, const std::vector<float>& window,
                          const std::vector<float>& windowSq, int64_t hop, int64_t before, int64_t total,
                          int64_t start, int64_t length) {
  mx::profile::Scope timed("istft");
  const int64_t nFFT = static_cast<int64_t>(window.size()), fullBins = nFFT / 2 + 1;
  if (planes.ndim() != 4 || planes.shape(1) != 2 || planes.shape(2) > fullBins || windowSq.size() != window.size() ||
      nFFT < 1 || hop < 1 || before < 0 || before + planes.shape(3) > total || start < 0 || length < 0) {
    throw LayerError("istftFromPlanes: planes " + mx::shape_string(planes.shape()) + " do not fit " +
                     std::to_string(total) + " frames of " + std::to_string(nFFT) + " samples from frame " +
                     std::to_string(before));
  }
  const int64_t N = planes.shape(0), bins = planes.shape(2), given = planes.shape(3);
  const int64_t rawLength = nFFT + (total - 1) * hop;
  const float floorValue = std::bit_cast<float>(0x322BCC77u);  // 1e-8
  // Planes in the storage of a channels-last network output ([bins, given, N, 2] in memory) are
  // read in place; a row-major copy of them cost as much as the transforms.
  const bool channelsLast = planes.dtype() == mx::float32 && !mx::stored_in_order(planes, {0, 1, 2, 3}) &&
                            mx::stored_in_order(planes, {2, 3, 0, 1});
  const mx::array data = channelsLast ? mx::transpose(planes, {2, 3, 0, 1}) : mx::contiguous(mx::astype(planes, mx::float32));
  const float* in = data.data<float>();
  // Element (n, c, b, t) of the planes is in[n·sN + c·sC + b·sB + t·sT].
  const int64_t sT = channelsLast ? 2 * N : 1, sB = channelsLast ? given * 2 * N : given,
                sN = channelsLast ? 2 : 2 * bins * given, sC = channelsLast ? 1 : bins * given;
  const float* w = window.data();
  const float* sq = windowSq.data();
  // Frames covering raw position r: f·hop <= r < f·hop + nFFT, clipped to [0, total).
  auto firstFrame = [&](int64_t r) { return r >= nFFT ? (r - nFFT + hop) / hop : int64_t{0}; };
  auto lastFrame = [&](int64_t r) { return std::min(r / hop, total - 1); };
  const int64_t chunk = kOutputHops * hop, chunks = ceilDiv(length, chunk);
  return mx::make_array({N, length}, mx::float32, [&](void* out) {
    auto* o = static_cast<float*>(out);
    mx::detail::parallel_work(N * chunks, N * length * 32, [&](int64_t begin, int64_t end) {
      // Bins from `bins` on are never written, so they stay zero.
      std::vector<std::complex<float>> spectra(static_cast<size_t>(kFrameBlock * fullBins));
      std::vector<float> frames(static_cast<size_t>(kFrameBlock * nFFT));
      std::vector<float> den(static_cast<size_t>(std::min(chunk, length)));
      // Tasks row by row, each row's chunks in order: the threads get equal runs of tasks, so
      // they work on the same chunk (of different rows) at about the same time, and
      // channels-last planes, which hold the rows' values of a frame side by side, are read
      // from memory once for all of them rather than once per row.
      for (int64_t task = begin; task < end; ++task) {
        const int64_t n = task / chunks, k0 = (task % chunks) * chunk, k1 = std::min(length, k0 + chunk);
        // Raw positions [r0, r1) of this task, of which those below rawLength are reached.
        const int64_t r0 = start + k0, r1 = start + k1, reach = std::min(r1, rawLength);
        float* acc = o + n * length + k0;
        std::fill(acc, acc + (k1 - k0), 0.0f);
        std::fill(den.begin(), den.begin() + (k1 - k0), 0.0f);
        if (r0 < reach) {
          // The window envelope: every frame covering the range, in ascending order.
          for (int64_t f = firstFrame(r0); f <= lastFrame(reach - 1); ++f) {
            const int64_t a = std::max(r0, f * hop), b = std::min(reach, f * hop + nFFT);
            if (a < b) addInto(sq + (a - f * hop), b - a, den.data() + (a - r0));
          }
          // The given frames covering it, a block at a time.
          const float* re = in + n * sN;
          const float* im = re + sC;
          const int64_t f0 = std::max(before, firstFrame(r0)), f1 = std::min(before + given - 1, lastFrame(reach - 1));
          for (int64_t fb = f0; fb <= f1; fb += kFrameBlock) {
            const int64_t nb = std::min(kFrameBlock, f1 + 1 - fb);
            // Bin by bin, so that each read takes the block's frames from one line of each plane.
            const int64_t t0 = fb - before;
            for (int64_t b = 0; b < bins; ++b) {
              const float* rb = re + b * sB + t0 * sT;
              const float* ib = im + b * sB + t0 * sT;
              std::complex<float>* s = spectra.data() + b;
              for (int64_t j = 0; j < nb; ++j) s[j * fullBins] = {rb[j * sT], ib[j * sT]};
            }

            mx::detail::irfft_rows(spectra.data(), nb, nFFT, frames.data());
            for (int64_t j = 0; j < nb; ++j) {
              const int64_t f = fb + j;
              const int64_t a = std::max(r0, f * hop), b = std::min(reach, f * hop + nFFT);
              if (a < b) addProduct(w + (a - f * hop), frames.data() + j * nFFT + (a - f * hop), b - a, acc + (a - r0));
            }
          }
        }
        divideByClamped(den.data(), floorValue, k1 - k0, acc);
      }
    });
  });
}

}  // namespace demucs
