// The array layer's fast paths against the backend's plain routines for the same work, and
// against one plain 2048 x 2048 float32 matrix product (the machine's practical limit).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/bench_util.h"
#include "mx/mx.h"
#include "mx/reference.h"
#include "support/temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the fastest of `repeats` timed runs after one untimed run, so `repeats` = 3 runs the
// body four times. The minimum is kept because other load on the machine can only add time. With
// `repeats` = 0 the result is the 1e300 start value.
double secondsOf(const std::function<void()>& body, int repeats) {
  body();  // warm-up
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    body();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

float maxAbsDiff(const mx::array& a, const mx::array& b) {
  return mx::max(mx::abs(mx::subtract(a, b))).item<float>();
}

// The caller works out `ratio` so that higher is better: ours / limit for rates, but plain / ours
// for times. A ratio under `required` only gets BELOW printed; the program's exit status stays 0.
void report(const char* what, double figure, const char* unit, double limit, double ratio, double required) {
  std::printf("%-58s %10.2f %-8s limit %10.2f  ratio %6.2f (required %.2f)%s\n", what, figure, unit, limit, ratio,
              required, ratio >= required ? "" : "  BELOW");
}

}  // namespace

int main() {
  mx::init();
  mx::random::seed(7);

  // The limit: one plain 2048 x 2048 product.
  auto a = mx::random::normal({2048, 2048}), b = mx::random::normal({2048, 2048});
  const double peakSeconds = secondsOf([&] { mx::eval(mx::matmul(a, b)); }, 5);
  // Each of the 2048 * 2048 results takes 2048 multiply-adds, counted as two operations each:
  // 17.18e9 in all, so a best time of 0.1 s gives about 172 GFLOP/s.
  const double peak = 2.0 * 2048 * 2048 * 2048 / peakSeconds / 1e9;
  std::printf("plain 2048x2048 float32 product: %.2f GFLOP/s\n", peak);

  {  // Batched product.
    auto x = mx::random::normal({8, 2760, 48}), y = mx::random::normal({8, 48, 2760});
    // Eight products of 2760 x 2760 results with 48 multiply-adds each: 5.85e9 operations. All
    // three routines are charged the same count, so their rates differ only by their times.
    const double flops = 2.0 * 8 * 2760 * 2760 * 48;
    const double ours = flops / secondsOf([&] { mx::eval(mx::matmul(x, y)); }, 3) / 1e9;
    const double loop = flops / secondsOf([&] { mx::eval(mx::reference::looped_matmul(x, y)); }, 3) / 1e9;
    const double bmm = flops / secondsOf([&] { mx::eval(mx::reference::batched_matmul(x, y)); }, 1) / 1e9;
    report("matmul [8,2760,48]x[8,48,2760] vs loop of 2-d products", ours, "GFLOP/s", loop, ours / loop, 0.8);
    report("matmul [8,2760,48]x[8,48,2760] vs 2048 product", ours, "GFLOP/s", peak, ours / peak, 0.5);
    std::printf("  (the backend's own batched product: %.2f GFLOP/s)\n", bmm);
  }

  // Attention, 8 heads of width 48, as the cross transformer calls it: heads split from [1, L, 384]
  // projections as views, merged back into [1, L, 384] after. Against the product rate measured
  // after a warm-up (best of 20), which the networks' figures use too.
  const double rate = bench::referenceMatmulFlops() / 1e9;
  struct Attention {
    int64_t L, S;
  };
  for (const Attention& c : {Attention{2760, 2760}, Attention{2760, 1379}, Attention{1379, 2760}}) {
    // [1, n, 384] becomes [1, n, 8, 48], then swapping axes 1 and 2 gives [1, 8, n, 48], one
    // matrix per head. `merged` below undoes both steps in reverse order.
    auto heads = [](const mx::array& a, int64_t n) { return mx::transpose(mx::reshape(a, {1, n, 8, 48}), {0, 2, 1, 3}); };
    auto q = heads(mx::random::normal({1, c.L, 384}), c.L), k = heads(mx::random::normal({1, c.S, 384}), c.S),
         v = heads(mx::random::normal({1, c.S, 384}), c.S);
    const float scale = 1.0f / std::sqrt(48.0f);
    // Scores take L * S * 48 multiply-adds per head and weighting the values takes as many, hence
    // 4 rather than 2. With 2760 queries and keys that is 11.7e9 operations; the softmax is not
    // counted.
    const double flops = 4.0 * 8 * double(c.L) * double(c.S) * 48;
    auto merged = [&](const mx::array& o) { return mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {1, c.L, 384}); };
    const mx::array o = merged(mx::fast::scaled_dot_product_attention(q, k, v, scale));
    const double ours =
        flops / secondsOf([&] { mx::eval(merged(mx::fast::scaled_dot_product_attention(q, k, v, scale))); }, 3) / 1e9;
    const double plain = flops / secondsOf([&] { mx::eval(merged(mx::reference::attention(q, k, v, scale))); }, 1) / 1e9;
    char what[96];
    std::snprintf(what, sizeof what, "attention 8x48, %lld queries, %lld keys vs product rate", (long long)c.L,
                  (long long)c.S);
    report(what, ours, "GFLOP/s", rate, ours / rate, 0.5);
    std::printf("  (all scores at once: %.2f GFLOP/s; max difference %.2e)\n", plain,
                maxAbsDiff(o, merged(mx::reference::attention(q, k, v, scale))));
  }

  {  // Transposed convolution of an HTDemucs-like decoder.
    // With kernel 8, stride 4 and no padding, the axis of 345 grows to (345 - 1) * 4 + 8 = 1384,
    // while kernel 1 and stride 1 leave 512 as it is.
    auto x = mx::random::normal({1, 345, 512, 48}), w = mx::random::normal({16, 8, 1, 48});
    const double ours = secondsOf([&] { mx::eval(mx::conv_transpose2d(x, w, {4, 1})); }, 3);
    const double plain = secondsOf([&] { mx::eval(mx::reference::conv_transpose2d(x, w, {4, 1}, {0, 0})); }, 2);
    // These are times, so the ratio is turned over: 5.0 asks for at most a fifth of the
    // reference's time.
    report("conv_transpose2d [1,345,512,48] k(8,1) s(4,1) -> 16 (ms)", ours * 1e3, "ms", plain * 1e3,
           plain / ours, 5.0);
    std::printf("  (max difference %.2e)\n",
                maxAbsDiff(mx::conv_transpose2d(x, w, {4, 1}), mx::reference::conv_transpose2d(x, w, {4, 1}, {0, 0})));
  }

  {  // conv2d 3x3, 96 channels over 512 x 345.
    auto x = mx::random::normal({1, 512, 345, 96}), w = mx::random::normal({96, 3, 3, 96});
    // The reference takes channels first: [1, 96, 512, 345] and [96, 96, 3, 3]. The change of
    // layout is set up here, outside the timed bodies.
    auto xc = mx::contiguous(mx::transpose(x, {0, 3, 1, 2})), wc = mx::contiguous(mx::transpose(w, {0, 3, 1, 2}));
    const double ours = secondsOf([&] { mx::eval(mx::conv2d(x, w, {1, 1}, {1, 1})); }, 3);
    const double plain = secondsOf([&] { mx::eval(mx::reference::conv2d_channels_first(xc, wc, {1, 1})); }, 3);
    report("conv2d 3x3 96->96 over 512x345 (ms)", ours * 1e3, "ms", plain * 1e3, plain / ours, 0.9);
  }

  {  // safetensors loading of a 100 MB file against cat.
    vora::test::TempFolder folder;
    const auto path = (folder / "w.safetensors").string();
    mx::ArrayMap arrays;
    for (int i = 0; i < 25; ++i) arrays.emplace("t" + std::to_string(i), mx::random::normal({1024, 1024}));
    mx::save_safetensors(path, arrays);
    // 25 arrays of 1024 * 1024 four-byte values are 4 MiB each; the file's header is not counted.
    const double mb = 25.0 * 4;
    // The second cat puts a pipe in the way, so the bytes are copied between processes instead of
    // being dropped at the first write.
    const std::string cat = "cat '" + path + "' | cat > /dev/null";
    const double catSeconds = secondsOf([&] { (void)std::system(cat.c_str()); }, 5);
    const double ours = secondsOf([&] { mx::load_safetensors(path); }, 5);
    report("load_safetensors 100 MB (MB/s) vs cat", mb / ours, "MB/s", mb / catSeconds, catSeconds / ours, 0.5);
  }
  return 0;
}
