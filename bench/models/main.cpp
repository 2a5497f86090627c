// Speed of the Demucs networks at their default sizes on one segment of their default length,
// as fractions of the plain matrix product rate measured once in the same run.
#include <cstdio>

#include "common/bench_util.h"
#include "models/figures.h"
#include "mx/mx.h"

// Each figure lives in its own file; a network whose file is not linked yet is skipped.
double demucsFigure(double) __attribute__((weak));
double hdemucsFigure(double) __attribute__((weak));

int main() {
  mx::init();
  const double rate = bench::referenceMatmulFlops();
  std::printf("matrix product reference: %.1f GFLOP/s\n", rate / 1e9);
  if (demucsFigure != nullptr) demucsFigure(rate);
  if (hdemucsFigure != nullptr) hdemucsFigure(rate);
  return 0;
}
