// The fused element-wise kernels (mx/fused.h) against the chains of plain array operations they
// replace, on the shapes of the separation networks, and the dense layer's fused product against
// the bare product of the same size (its epilogue's cost) and a plain 2048 x 2048 product.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <tuple>

#include "common/bench_util.h"
#include "mx/fused.h"
#include "mx/mx.h"

namespace {

using Clock = std::chrono::steady_clock;

// Best of `repeats` after one warm-up run, in milliseconds.
double msOf(const std::function<void()>& body, int repeats = 5) {
  // Untimed, so first-run costs such as evaluating inputs that are still pending stay out of the
  // figures.
  body();
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    body();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

// Reduces the difference to its largest element; item brings that single value back as a float.
float maxAbsDiff(const mx::array& a, const mx::array& b) { return mx::max(mx::abs(mx::subtract(a, b))).item<float>(); }

// Takes functions rather than arrays so that each run builds its expression anew; an array already
// evaluated would leave nothing to time. The printed factor is plain over fused, so 12 ms against
// 4 ms shows as 3.00x. The difference comes from further, untimed evaluations.
void compare(const char* what, const std::function<mx::array()>& fused, const std::function<mx::array()>& plain) {
  const double f = msOf([&] { mx::eval(fused()); }), p = msOf([&] { mx::eval(plain()); });
  std::printf("%-62s %8.2f ms, plain chain %8.2f ms: %5.2fx  (max difference %.2e)\n", what, f, p, p / f,
              maxAbsDiff(fused(), plain()));
}

mx::array plainGelu(const mx::array& x) {
  return mx::divide(mx::multiply(x, mx::add(mx::erf(mx::divide(x, mx::array(std::sqrt(2.0f)))), mx::array(1.0f))),
                    mx::array(2.0f));
}

// [1, C, H, W] as the channels-first view of channels-last storage, as the convolutions leave it.
mx::array channelsLastView(int64_t C, int64_t H, int64_t W) {
  // The permutation moves the last axis to second place: storage [1, 512, 336, 48] is seen as [1,
  // 48, 512, 336].
  return mx::transpose(mx::random::normal({1, H, W, C}), {0, 3, 1, 2});
}

}  // namespace

int main() {
  mx::init();
  mx::random::seed(11);
  // Measured first, in the same process, because the ratios at the end of main divide by it.
  const double reference = bench::referenceMatmulFlops();
  std::printf("plain 2048x2048 float32 product: %.1f GFLOP/s\n", reference / 1e9);

  {
    const mx::array x = channelsLastView(48, 512, 336);
    compare("gelu [1, 48, 512, 336] (channels-last view)", [&] { return mx::fast::gelu(x); },
            [&] { return plainGelu(x); });
  }
  {
    // The same work on values 40 times larger: far in the tails, where a slow path through
    // subnormal numbers would show as a ratio well above 1.
    const mx::array x = mx::random::normal({2760, 1536});
    const mx::array wide = mx::multiply(x, mx::array(40.0f));
    // Computes both inputs beforehand, so that the scaling is not counted in the time of the
    // tails.
    mx::eval({x, wide});
    const double unit = msOf([&] { mx::eval(mx::fast::gelu(x)); }, 20);
    const double tails = msOf([&] { mx::eval(mx::fast::gelu(wide)); }, 20);
    std::printf("%-62s %8.2f ms, at unit scale %8.2f ms: %5.2fx\n", "gelu [2760, 1536], values scaled by 40", tails, unit,
                tails / unit);
  }
  {
    const mx::array x = channelsLastView(96, 512, 336);
    compare("glu over axis 1 of [1, 96, 512, 336] (channels-last view)", [&] { return mx::fast::glu(x, 1); }, [&] {
      // The 96 channels split into two halves of 48; the first is the value and the sigmoid of the
      // second its gate.
      const auto halves = mx::split(x, 2, 1);
      return mx::multiply(halves[0], mx::sigmoid(halves[1]));
    });
  }
  {
    // Drawing sd from 0.5 to 2 keeps the divisor of subtract_divide well away from zero. Both sd
    // and mean hold a single element and are broadcast over x.
    const mx::array x = mx::random::normal({1, 4, 4, 2048, 336}), sd = mx::random::uniform(0.5f, 2.0f, {1, 1, 1, 1, 1}),
                    mean = mx::random::normal({1, 1, 1, 1, 1});
    compare("multiply_add [1, 4, 4, 2048, 336] by [1, 1, 1, 1, 1]",
            [&] { return mx::fast::multiply_add(x, sd, mean); }, [&] { return mx::add(mx::multiply(x, sd), mean); });
    compare("subtract_divide [1, 4, 4, 2048, 336] by [1, 1, 1, 1, 1]",
            [&] { return mx::fast::subtract_divide(x, mean, sd); },
            [&] { return mx::divide(mx::subtract(x, mean), sd); });
  }
  {
    const mx::array x = mx::random::normal({1, 2760, 384}), w = mx::random::normal({384}),
                    b = mx::random::normal({384});
    compare("group_norm, 1 group, [1, 2760, 384]", [&] { return mx::fast::group_norm(x, 1, w, b, 1e-5f); }, [&] {
      // With one group, the mean and variance run over all 2760 x 384 values together, not per
      // token. The -1 resolves to 2760, and the group axis of size 1 is the one left out of the
      // reduction. Weight and bias are then applied per channel, once the original shape is back.
      const mx::array g = mx::reshape(x, {1, -1, 1, 384});
      const mx::array mean = mx::mean(g, {1, 3}, true), var = mx::var(g, {1, 3}, true);
      const mx::array y = mx::reshape(
          mx::multiply(mx::subtract(g, mean), mx::rsqrt(mx::add(var, mx::array(1e-5f)))), x.shape());
      return mx::add(mx::multiply(y, w), b);
    });
  }
  {
    const mx::array x = mx::random::normal({1, 4, 2048, 1724});
    // There is no plain chain to compare with here, so only the time is printed.
    const double stats = msOf([&] { mx::eval({mx::mean(x, {1, 2, 3}, true), mx::std(x, {1, 2, 3}, true)}); });
    std::printf("%-62s %8.2f ms\n", "mean and std of [1, 4, 2048, 1724] (standardisation)", stats);
  }
  // The cross transformer's projections and feed-forward pair on its 2760 spectral tokens.
  {
    // Weights are stored as [outputs, inputs], so the plain product needs the transpose. The same
    // layout gives {N, K} in the loop below.
    const mx::array x = mx::random::normal({1, 2760, 384}), w = mx::random::normal({384, 384}, mx::float32, 0.0f, 0.05f);
    const mx::array bias = mx::random::normal({384});
    compare("linear [2760, 384] -> 384 + bias", [&] { return mx::fast::linear(x, w, bias); },
            [&] { return mx::add(mx::matmul(x, mx::transpose(w)), bias); });
    const double flops = 2.0 * 2760 * 384 * 384;
    const double fused = msOf([&] { mx::eval(mx::fast::linear(x, w, bias)); });
    const double bare = msOf([&] { mx::eval(mx::matmul(x, mx::transpose(w))); });
    // Times are in milliseconds, so FLOPs / ms / 1e6 is GFLOP/s: 0.814 GFLOP in 4 ms is about 203
    // GFLOP/s. Only the product's operations are counted, so the cost of adding the bias shows as
    // a lower fused rate.
    std::printf("  fused %.1f GFLOP/s, bare product %.1f GFLOP/s\n", flops / fused / 1e6, flops / bare / 1e6);
  }
  // The two halves of a feed-forward block. The first widens 384 to 1536 and ends in GELU; the
  // second narrows back and ends in a scale and a residual.
  for (const auto& [K, N, gelu] : {std::tuple{384, 1536, true}, std::tuple{1536, 384, false}}) {
    const mx::array x = mx::random::normal({1, 2760, K}), w = mx::random::normal({N, K}, mx::float32, 0.0f, 0.05f);
    const mx::array bias = mx::random::normal({N}), scale = mx::random::normal({N}),
                    residual = mx::random::normal({1, 2760, N});
    const auto act = gelu ? mx::fast::Activation::gelu : mx::fast::Activation::none;
    // Scale and residual are passed only when there is no GELU, so each case exercises one kind of
    // epilogue.
    const std::optional<mx::array> s = gelu ? std::nullopt : std::optional(scale);
    const std::optional<mx::array> r = gelu ? std::nullopt : std::optional(residual);
    char what[128];
    std::snprintf(what, sizeof what, "linear [2760, %d] -> %d%s", K, N, gelu ? " + bias, GELU" : " + bias, scale, residual");
    // The plain chain must follow the order of the fused epilogue, bias first and then either GELU
    // or scale and residual, or the printed difference would be large.
    compare(what, [&] { return mx::fast::linear(x, w, bias, act, s, r); }, [&] {
      mx::array y = mx::add(mx::matmul(x, mx::transpose(w)), bias);
      if (gelu) return plainGelu(y);
      return mx::add(residual, mx::multiply(y, scale));
    });
    const double flops = 2.0 * 2760 * K * N;
    const double fused = msOf([&] { mx::eval(mx::fast::linear(x, w, bias, act, s, r)); });
    const double bare = msOf([&] { mx::eval(mx::matmul(x, mx::transpose(w))); });
    // Both cases cost 3.26 GFLOP. At 20 ms that is about 163 GFLOP/s, which against a reference of
    // 200 GFLOP/s prints a ratio of 0.81.
    std::printf("  fused %.1f GFLOP/s, bare product %.1f GFLOP/s: ratios %.2f and %.2f of the 2048 product\n",
                flops / fused / 1e6, flops / bare / 1e6, flops / fused / 1e6 / (reference / 1e9),
                flops / bare / 1e6 / (reference / 1e9));
  }
  return 0;
}
