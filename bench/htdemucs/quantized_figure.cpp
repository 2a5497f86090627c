// The default HTDemucs with its linear layers quantised as "DEMUCS_QUANTIZE_BITS" does at load
// (groups of 64), 8 and 4 bits, timed on the same segment as the float model.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "common/bench_util.h"
#include "demucs/networks/htdemucs.h"
#include "htdemucs/figures.h"
#include "mx/mx.h"
#include "nn/quantized_linear.h"
#include "support/demucs_folder.h"

void quantizedFigure(const mx::array& mix, const std::function<double()>& floatPass) {
  for (int bits : {8, 4}) {
    demucs::HTDemucsGraph g(demucs::HTDemucsRuntimeConfig{});
    g.update(vora::test::generatedWeights(g, 1));
    nn::quantize(g, 64, bits);
    mx::eval(g.parameterArrays());
    mx::eval(g.forward(mix, std::nullopt));  // warm-up
    // The two models in turn, the best of three passes of each: this machine's speed moves
    // between runs, so both figures come from the same minute.
    double quantised = 1e300, plain = 1e300;
    for (int i = 0; i < 3; ++i) {
      plain = std::min(plain, floatPass());
      quantised = std::min(quantised, bench::bestSeconds([&] { mx::eval(g.forward(mix, std::nullopt)); }, 1));
    }
    std::printf("%d-bit quantised linear layers (groups of 64): %.3f s, %.3f of the float model's time %.3f s "
                "(target <= 1.0)\n",
                bits, quantised, quantised / plain, plain);
  }
}
