// The network benchmarks: measures the plain matrix-product rate once, then runs each network's
// figure against it.
#include <cstdio>

#include "common/bench_util.h"
#include "models/figures.h"

int main() {
  const double productFlops = bench::referenceMatmulFlops();
  std::printf("plain 2048x2048 float32 product: %.1f GFLOP/s\n", productFlops / 1e9);
  demucsFigure(productFlops);
  hdemucsFigure(productFlops);
  return 0;
}
