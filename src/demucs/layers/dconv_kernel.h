// The CPU kernel behind a plain residual block of DConv (no BLSTM, no attention): the dilated
// convolution to the hidden width, one-group norm + GELU, the 1x1 convolution to 2·C, one-group
// norm + GLU, the per-channel scale and the residual sum, computed over tiles of time steps so
// that only the narrow hidden activation is ever stored whole; the wide 2·C activation is formed
// one tile at a time for the output, its statistics coming from the hidden rows' sums and Gram
// matrix (it is an affine map of them). The formulas are those of the slots (the norms'
// statistics in double precision, GELU and sigmoid by the layer kernels' fast erf and exp), so
// results agree with the slot-by-slot path to float rounding. Channels-last input keeps the
// hidden activation channels last as well, and runs both convolutions as products of packed
// weights over rows of time steps.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mx/array.h"

namespace demucs {

// Borrowed float32 row-major tensors of one block.
struct DConvBlockTensors {
  const float* convWeight;  // [hidden, kernel, C]
  const float* convBias;    // [hidden]
  const float* norm1Weight; // [hidden]
  const float* norm1Bias;   // [hidden]
  const float* projWeight;  // [2C, 1, hidden]
  const float* projBias;    // [2C]
  const float* norm2Weight; // [2C]
  const float* norm2Bias;   // [2C]
  const float* scale;       // [C]
  int64_t hidden, kernel, dilation, padding;
  float eps;
};

// What the kernel derives from one block's weights for C channels: the convolutions' packed
// weights and the projection's Gram matrix. Making it costs as much as the block's products over
// a few hundred time steps, so a layer keeps it for as long as its weights stay the same.
struct DConvBlockPlan;
std::shared_ptr<const DConvBlockPlan> planDConvBlock(const DConvBlockTensors& w, int64_t C);

// x [B, C, T] float32 -> the blocks applied in turn (x + block(x) each), same shape, float32. All
// blocks have C channels; the caller guarantees that each convolution keeps the length
// (2·padding = dilation·(kernel − 1)). plans[i], where given (not null), is planDConvBlock of
// blocks[i] for C; the others are made for this call alone. Runs on the process's row threads;
// any thread may call.
mx::array dconvBlockKernel(const mx::array& x, const std::vector<DConvBlockTensors>& blocks,
                           const std::vector<std::shared_ptr<const DConvBlockPlan>>& plans = {});

}  // namespace demucs
