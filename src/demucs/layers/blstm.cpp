/*
 * Runs a stack of bidirectional LSTM layers over the time axis of a [B, C, T] array and projects
 * the result back to C channels, so the output has the input's shape. Inputs longer than maxSteps
 * are cut into half-overlapping frames that pass through the layers as separate batch items; the
 * middles of the frames are then joined and trimmed to T.
 */
#include "demucs/layers/blstm.h"

#include <cmath>
#include <string>

#include "demucs/layers/layer_error.h"
#include "mx/ops.h"

namespace demucs {

namespace {

int checkedDim(int dim, int layers, std::optional<int> maxSteps) {
  if (dim < 1) throw LayerError("DemucsBLSTM needs dim >= 1, got " + std::to_string(dim));
  if (layers < 0) throw LayerError("DemucsBLSTM needs layers >= 0, got " + std::to_string(layers));
  // The frame stride is maxSteps / 2, so a value of 1 would give a stride of 0 and a division by
  // zero in unfold.
  if (maxSteps && *maxSteps < 2) throw LayerError("DemucsBLSTM needs maxSteps >= 2, got " + std::to_string(*maxSteps));
  return dim;
}

// The steps of axis 1 in reverse order.
mx::array reversed(const mx::array& y) {
  const int64_t L = y.shape(1);
  std::vector<int32_t> index(static_cast<size_t>(L));
  for (int64_t i = 0; i < L; ++i) index[static_cast<size_t>(i)] = static_cast<int32_t>(L - 1 - i);
  return mx::take(y, mx::array(index, {L}), 1);
}

}  // namespace

DemucsBLSTM::DemucsBLSTM(int dim, int layers, std::optional<int> maxSteps_, bool skip_)
    : maxSteps(maxSteps_), skip(skip_), lstmLayers(layers) {
  checkedDim(dim, layers, maxSteps_);
  for (int k = 0; k < layers; ++k) {
    // Layers after the first take twice the width, because each layer joins its forward and
    // backward outputs.
    const int in = k == 0 ? dim : 2 * dim;
    forwardLstms.push_back(std::make_shared<nn::LSTM>(in, dim, true));
    backwardLstms.push_back(std::make_shared<nn::LSTM>(in, dim, true));
  }
  linear = std::make_shared<nn::Linear>(2 * dim, dim, true);
  registerModuleList("forward_lstms", forwardLstms);
  registerModuleList("backward_lstms", backwardLstms);
  registerModule("linear", linear);
}

mx::array DemucsBLSTM::unfold(const mx::array& x, int64_t width, int64_t stride) {
  const int64_t B = x.shape(0), C = x.shape(1), T = x.shape(2);
  // One frame starts at every stride below T, and zeros fill up the last ones. For T 10, width 4
  // and stride 2 there are 5 frames over 12 steps, 2 of them padding.
  const auto n = static_cast<int64_t>(std::ceil(static_cast<double>(T) / static_cast<double>(stride)));
  const int64_t total = stride * (n - 1) + width;
  mx::array padded = total > T ? mx::pad(x, {{0, 0}, {0, 0}, {0, total - T}}) : x;
  // The strides below count elements of a dense row-major array, so a transposed or sliced input
  // must be made contiguous first.
  padded = mx::contiguous(padded);
  return mx::as_strided(padded, {B, C, n, width}, {C * total, total, stride, 1}, 0);
}

mx::array DemucsBLSTM::callAsFunction(const mx::array& x) {
  if (x.ndim() != 3 || x.shape(1) != linear->outputDims()) {
    throw LayerError("DemucsBLSTM expects [B, " + std::to_string(linear->outputDims()) + ", T], got " +
                     mx::shape_string(x.shape()));
  }
  const int64_t B = x.shape(0), C = x.shape(1), T = x.shape(2);
  const bool framed = maxSteps && *maxSteps < T;
  int64_t w = 0, n = 0;
  mx::array y = x;
  if (framed) {
    w = *maxSteps;
    const int64_t s = w / 2;
    const mx::array frames = unfold(x, w, s);  // [B, C, n, w]
    n = frames.shape(2);
    // Frames become batch items, so no LSTM state passes from one frame to the next.
    y = mx::reshape(mx::transpose(frames, {0, 2, 3, 1}), {B * n, w, C});
  } else {
    y = mx::transpose(x, {0, 2, 1});
  }
  for (int k = 0; k < lstmLayers; ++k) {
    const mx::array f = (*forwardLstms[static_cast<size_t>(k)])(y);
    // Reversing the output again lines up step t of the backward pass with step t of the forward
    // pass.
    const mx::array b = reversed((*backwardLstms[static_cast<size_t>(k)])(reversed(y)));
    y = mx::concatenate({f, b}, -1);
  }
  y = mx::transpose((*linear)(y), {0, 2, 1});  // [N, D, L]
  if (framed) {
    y = mx::reshape(y, {B, n, C, w});
    // A quarter frame is cut at each inner edge, where the LSTMs have seen the least context. With
    // w 200 and T 500, the 5 frames keep 150, 100, 100, 100 and 150 steps, 600 in all, and the
    // slice below cuts them to 500.
    const int64_t l = w / 4;
    std::vector<mx::array> pieces;
    pieces.reserve(static_cast<size_t>(n));
    for (int64_t j = 0; j < n; ++j) {
      const mx::array frame = mx::take(y, j, 1);  // [B, C, w]
      if (j == 0) {
        pieces.push_back(mx::slice_axis(frame, 2, 0, w - l));
      } else if (j == n - 1) {
        pieces.push_back(mx::slice_axis(frame, 2, l, w));
      } else {
        pieces.push_back(mx::slice_axis(frame, 2, l, w - l));
      }
    }
    y = mx::slice_axis(mx::concatenate(pieces, 2), 2, 0, T);
  }
  // Adds the untouched input, which works because y is back to [B, C, T] on both paths.
  if (skip) y = mx::add(y, x);
  return y;
}

}  // namespace demucs
