// Speed of the hybrid network's blocks at their default sizes, as fractions of the plain matrix
// product rate measured once in the same run.
#include <cstdio>

#include "common/bench_util.h"
#include "htblocks/figures.h"
#include "mx/mx.h"

int main() {
  mx::init();
  const double rate = bench::referenceMatmulFlops();
  std::printf("matrix product reference: %.1f GFLOP/s\n", rate / 1e9);
  transformerFigure(rate);
  dconvFigure(rate);
  return 0;
}
