/*
 * Walks the levels from the outermost inwards, carrying both branches' widths and two row counts
 * from one to the next, and records the sizes of each level's encoders and decoders. A decoder
 * gives back its encoder's input widths, except at level 0, where it ends in one set of channels
 * per source. The first size found not to fit throws, so a caller gets the whole plan or none.
 */
#include "demucs/networks/htdemucs_levels.h"

#include <algorithm>
#include <limits>
#include <string>

#include "demucs/api/demucs_error.h"

namespace demucs {

namespace {

constexpr int64_t intMax = std::numeric_limits<int>::max();

[[noreturn]] void refuse(const std::string& text) {
  throw DemucsError::unsupportedModelBackend("HTDemucs configuration: " + text);
}

int64_t product(std::initializer_list<int64_t> factors, const std::string& what) {
  int64_t p = 1;
  for (int64_t f : factors) {
    if (__builtin_mul_overflow(p, f, &p)) refuse(what + " overflows 64 bits");
  }
  return p;
}

// Tests the upper bound only; minimums are the caller's precondition.
int64_t width(int64_t a, int64_t b, const std::string& what) {
  const int64_t w = product({a, b}, what);
  if (w > intMax) refuse(what + " " + std::to_string(w) + " is beyond 32 bits");
  return w;
}

void fits(int64_t v, const std::string& what) {
  if (v > intMax) refuse(what + " " + std::to_string(v) + " is beyond 32 bits");
}

}  // namespace

int64_t htdemucsFreqEmbCount(const HTDemucsRuntimeConfig& c) {
  return std::max<int64_t>(1, (c.nFFT / 2) / std::max<int64_t>(1, c.stride));
}

std::vector<HTDemucsLevel> htdemucsLevels(const HTDemucsRuntimeConfig& c) {
  const int64_t S = static_cast<int64_t>(c.sources.size());
  const int64_t kRewriteEnc = 2 * c.contextEnc + 1, kRewriteDec = 2 * c.context + 1;
  fits(c.audioChannels, "\"audio_channels\"");
  fits(c.channels, "\"channels\"");
  fits(c.kernelSize, "\"kernel_size\"");
  fits(c.stride, "\"stride\"");
  // Half the range, because a level without frequency rows takes 2 · timeStride as its kernel.
  if (c.timeStride > intMax / 2) refuse("\"time_stride\" " + std::to_string(c.timeStride) + " is beyond 32 bits");

  int64_t chin = c.audioChannels;
  int64_t chinZ = width(c.audioChannels, c.cac ? 2 : 1, "input width");
  int64_t chout = c.channelsTime.value_or(c.channels);
  fits(chout, "\"channels_time\"");
  int64_t choutZ = c.channels;
  int64_t freqs = c.nFFT / 2;
  // freqs is merely divided by the stride, while rows follows the convolution, so they can part:
  // kernel 8 with stride 2 takes 2048 to 1024 in one and to (2048 + 4 − 8) / 2 + 1 = 1023 in the
  // other.
  int64_t rows = c.nFFT / 2;

  std::vector<HTDemucsLevel> levels;
  for (int64_t i = 0; i < c.depth; ++i) {
    HTDemucsLevel L;
    L.index = i;
    L.freq = freqs > 1;
    L.freqs = freqs;
    const int64_t ker = L.freq ? c.kernelSize : 2 * c.timeStride;
    L.stride = L.freq ? c.stride : c.timeStride;
    if (L.freq && freqs <= c.kernelSize) {
      L.kernel = freqs;
      L.padded = false;
      L.pad = 0;
    } else {
      L.kernel = ker;
      L.padded = true;
      L.pad = ker / 4;
    }
    L.norm = i >= c.normStarts;
    const std::string at = " of level " + std::to_string(i);
    L.chinZ = chinZ;
    L.choutZ = choutZ;
    L.chin = chin;
    L.chout = chout;
    width(choutZ, 2, "spectral rewrite width" + at);
    width(chout, 2, "time rewrite width" + at);
    // The encoder widths are recorded by now, so these can become the decoder's: 4 stereo sources
    // give 8 time channels and, with cac, 16 spectral ones.
    if (i == 0) {
      chin = width(S, c.audioChannels, "output width");
      chinZ = width(chin, c.cac ? 2 : 1, "output width");
    }
    L.decOutZ = chinZ;
    L.decOut = chin;
    // Weight sizes: convolutions, rewrites and transposed convolutions of both branches.
    product({choutZ, L.kernel, std::max(L.chinZ, L.decOutZ)}, "spectral convolution" + at);
    product({2 * choutZ, std::max(kRewriteEnc, kRewriteDec), std::max(kRewriteEnc, kRewriteDec), choutZ},
            "spectral rewrite" + at);
    product({chout, c.kernelSize, std::max(L.chin, L.decOut)}, "time convolution" + at);
    product({2 * chout, std::max(kRewriteEnc, kRewriteDec), chout}, "time rewrite" + at);

    L.rowsIn = rows;
    // Division truncates toward zero, so without the test 1 row with pad 1, kernel 4 and stride 2
    // would count as −1 / 2 + 1 = 1 row instead of 0.
    L.rowsOut = L.rowsIn + 2 * L.pad >= L.kernel ? (L.rowsIn + 2 * L.pad - L.kernel) / L.stride + 1 : 0;
    rows = L.rowsOut;
    levels.push_back(L);

    chin = chout;
    chinZ = choutZ;
    // No growth past the last level, so a width that no level uses cannot refuse the
    // configuration.
    if (i + 1 < c.depth) {
      chout = width(c.growth, chout, "time width of level " + std::to_string(i + 1));
      choutZ = width(c.growth, choutZ, "spectral width of level " + std::to_string(i + 1));
    }
    // With the defaults 2048, 512, 128, 32; rows that one kernel covers collapse to 1.
    freqs = (freqs >= 2 && c.kernelSize < freqs) ? freqs / std::max<int64_t>(1, c.stride) : std::min<int64_t>(freqs, 1);
  }
  return levels;
}

}  // namespace demucs
