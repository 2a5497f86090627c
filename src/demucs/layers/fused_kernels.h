// The engine's fused kernels. On this platform there is no GPU (hasMetal() is false), so the
// group norms run their array-operation paths, and the resamplers and the inverse-STFT
// overlap-add run as multi-threaded CPU kernels of their own (64-bit indices, float32
// arithmetic, results in the first input's element type).
//
// All functions are called on the separation queue; the process-wide state (the GPU test, the
// taps) is computed once, thread-safely.
#pragma once

#include <array>
#include <cstdint>

#include "mx/array.h"

namespace demucs {

// Whether the fused GPU kernels can run; computed once. Always false here.
bool hasMetal();

// GELU(GroupNorm(x)) for x [B, C, ...] (at least 2 axes), weight and bias [C]; same shape out.
// Throws LayerError before any computation for fewer than 2 axes, numGroups < 1, or C not
// divisible by numGroups ("channels C not divisible by numGroups G").
mx::array fusedGroupNormGELU(const mx::array& x, const mx::array& weight, const mx::array& bias,
                             int numGroups, float eps);

// GLU over axis 1 of GroupNorm(x): the first half of the channels times the sigmoid of the
// second; axis 1 halves. The checks of fusedGroupNormGELU, then an odd C is refused
// ("channels C must be even for GLU").
mx::array fusedGroupNormGLU(const mx::array& x, const mx::array& weight, const mx::array& bias,
                            int numGroups, float eps);

// The 63 taps of the half-band low-pass filter of the resamplers (float32, sum 1).
const std::array<float, 63>& resampleFIRTaps();
// The same taps as a 1-D float32 array.
const mx::array& resampleFIRKernel();

// 2x up-sampling: x [B, C, T] -> [B, C, 2T]. Zero-stuffs, filters with the taps (borders
// reflected without repeating the edge sample) and doubles. Throws LayerError unless x has
// 3 axes and T >= 1.
mx::array metalResample2x(const mx::array& x);

// 2x down-sampling: x [B, C, T] -> [B, C, (T + 1) / 2], the filtered signal at even positions.
// Throws LayerError unless x has 3 axes and T >= 1.
mx::array metalResampleHalf(const mx::array& x);

// The overlap-add step of the inverse STFT.
class ISTFTOverlapAddKernel {
 public:
  // windowed: the windowed frames [N, frames·nFFT] (any float type); windowSq: the squared
  // window [nFFT]; params: 1-D int32 [frames, nFFT, hop, rawLength, length, centerOffset, N].
  // Returns a flat [N·length] array in windowed's element type: for row o and position k,
  // with raw = k + centerOffset, zero when raw >= rawLength, else the sum of the samples of
  // the frames covering raw divided by max(sum of their squared-window values, 1e-8).
  // Throws LayerError when params is malformed (fewer than one frame, sizes that do not match
  // the inputs).
  mx::array operator()(const mx::array& windowed, const mx::array& windowSq, const mx::array& params) const;
};

// The kernel, built once per process.
const ISTFTOverlapAddKernel& getISTFTOverlapAddKernel();

}  // namespace demucs
