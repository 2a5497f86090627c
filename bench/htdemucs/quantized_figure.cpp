// The default HTDemucs with its linear layers quantised as "DEMUCS_QUANTIZE_BITS" does at load
// (groups of 64), 8 and 4 bits, timed on the same segment as the float model.
#include <cstdio>
#include <memory>

#include "common/bench_util.h"
#include "demucs/networks/htdemucs.h"
#include "htdemucs/figures.h"
#include "mx/mx.h"
#include "nn/quantized_linear.h"
#include "support/demucs_folder.h"

void quantizedFigure(const mx::array& mix, double floatSeconds) {
  for (int bits : {8, 4}) {
    demucs::HTDemucsGraph g(demucs::HTDemucsRuntimeConfig{});
    g.update(vora::test::generatedWeights(g, 1));
    nn::quantize(g, 64, bits);
    mx::eval(g.parameterArrays());
    mx::eval(g.forward(mix, std::nullopt));  // warm-up
    const double s = bench::bestSeconds([&] { mx::eval(g.forward(mix, std::nullopt)); }, 2);
    std::printf("%d-bit quantised linear layers (groups of 64): %.3f s, %.3f of the float model's time (target <= 1.0)\n",
                bits, s, s / floatSeconds);
  }
}
