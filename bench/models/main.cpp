// The network benchmarks: measures the plain matrix-product rate once, then runs each network's
// figure against it. A figure whose code is not linked in is skipped.
#include <cstdio>

#include "common/bench_util.h"
#include "models/figures.h"

double hdemucsFigure(double) __attribute__((weak));

int main() {
  const double productFlops = bench::referenceMatmulFlops();
  std::printf("plain 2048x2048 float32 product: %.1f GFLOP/s\n", productFlops / 1e9);
  demucsFigure(productFlops);
  if (&hdemucsFigure != nullptr) hdemucsFigure(productFlops);
  return 0;
}
