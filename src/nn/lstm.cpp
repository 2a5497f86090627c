#include "nn/lstm.h"

#include <cmath>
#include <string>
#include <vector>

#include "mx/ops.h"

namespace nn {

namespace {

mx::array gateMatrix(int rows, int cols, const char* what) {
  if (rows < 1 || cols < 1) {
    throw Error(std::string("LSTM needs positive sizes, got ") + what + " " + std::to_string(rows) + " x " +
                std::to_string(cols));
  }
  return mx::zeros({int64_t{4} * rows, cols});
}

inline float sigmoidf(float v) { return 1.0f / (1.0f + std::exp(-v)); }

}  // namespace

LSTM::LSTM(int inputSize, int hiddenSize_, bool withBias)
    : Wx(gateMatrix(hiddenSize_, inputSize, "input")), Wh(gateMatrix(hiddenSize_, hiddenSize_, "hidden")) {
  if (withBias) bias = mx::zeros({int64_t{4} * hiddenSize_});
  registerParameter("Wx", Wx);
  registerParameter("Wh", Wh);
  if (bias) registerParameter("bias", *bias);
}

mx::array LSTM::operator()(const mx::array& input) const {
  const bool batched = input.ndim() == 3;
  if (!batched && input.ndim() != 2) {
    throw Error("LSTM expects [N, L, C] or [L, C], got " + mx::shape_string(input.shape()));
  }
  const mx::array x = batched ? input : mx::expand_dims(input, 0);
  const int64_t N = x.shape(0);   // sequences
  const int64_t L = x.shape(1);   // steps
  const int64_t H = Wh.shape(1);  // hidden size
  const int64_t G = 4 * H;        // gate rows

  // Input projection of every step at once: [N, L, 4H].
  mx::array xw = mx::matmul(mx::astype(x, mx::float32), mx::transpose(Wx));
  if (bias) xw = mx::add(xw, *bias);
  xw = mx::contiguous(xw);
  const mx::array whT = mx::contiguous(mx::transpose(Wh));  // [H, 4H]
  const float* xwData = xw.data<float>();

  std::vector<float> h(static_cast<size_t>(N * H), 0.0f);
  std::vector<float> c(static_cast<size_t>(N * H), 0.0f);
  std::vector<float> out(static_cast<size_t>(N * L * H));
  for (int64_t t = 0; t < L; ++t) {
    // With zero initial state the first step has no recurrent term.
    std::optional<mx::array> hh;
    const float* hhData = nullptr;
    if (t > 0) {
      hh = mx::matmul(mx::array(h.data(), {N, H}, mx::float32), whT);
      hh = mx::contiguous(*hh);
      hhData = hh->data<float>();
    }
    for (int64_t n = 0; n < N; ++n) {
      const float* gx = xwData + (n * L + t) * G;
      const float* gh = hhData ? hhData + n * G : nullptr;
      float* hn = h.data() + n * H;
      float* cn = c.data() + n * H;
      float* on = out.data() + (n * L + t) * H;
      for (int64_t j = 0; j < H; ++j) {
        float zi = gx[j], zf = gx[H + j], zg = gx[2 * H + j], zo = gx[3 * H + j];
        if (gh) {
          zi += gh[j];
          zf += gh[H + j];
          zg += gh[2 * H + j];
          zo += gh[3 * H + j];
        }
        const float i = sigmoidf(zi), f = sigmoidf(zf), g = std::tanh(zg), o = sigmoidf(zo);
        const float cv = f * cn[j] + i * g;
        cn[j] = cv;
        const float hv = o * std::tanh(cv);
        hn[j] = hv;
        on[j] = hv;
      }
    }
  }
  mx::array y(out.data(), {N, L, H}, mx::float32);
  if (input.dtype() != mx::float32 && mx::is_floating_point(input.dtype())) y = mx::astype(y, input.dtype());
  return batched ? y : mx::squeeze(y, 0);
}

}  // namespace nn
