// The residual branch as the hybrid transformer network runs it on its first time level:
// channels 48, compress 8 (hidden 6), two blocks of dilations 1 and 2, kernel 3, on one
// [1, 48, 88200] segment.
#include <cstdio>

#include "htblocks/figures.h"
#include "common/bench_util.h"
#include "demucs/layers/dconv.h"
#include "mx/mx.h"

double dconvFigure(double productFlops) {
  const int64_t C = 48, T = 88200, K = 3, depth = 2;
  demucs::DConv dconv(C, 8.0f, depth, 1e-3f, K, false, false);
  mx::ArrayMap weights;
  for (const auto& [name, value] : dconv.parameters()) {
    weights.emplace(name, mx::multiply(mx::random::normal(value.shape()), mx::array(0.1f)));
  }
  dconv.update(weights);
  const mx::array x = mx::random::normal({1, C, T});
  mx::eval(x);

  const double seconds = bench::bestSeconds([&] { mx::eval(dconv(x)); }, 5);
  // Useful work: the two convolutions of each block (a multiply and an add per tap).
  const int64_t hidden = demucs::DConv::hiddenWidth(C, 8.0f);
  const double flops = double(depth) * 2.0 * double(T) * (double(hidden) * K * C + 2.0 * C * hidden);
  const double rate = flops / seconds;
  const double fraction = rate / productFlops;
  std::printf("%-40s %9.3f ms   %7.2f GFLOP/s   fraction of matmul %.3f (target >= 0.5)\n",
              "DConv 48/8 depth 2 on [1, 48, 88200]", seconds * 1e3, rate * 1e-9, fraction);
  return fraction;
}
