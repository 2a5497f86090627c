/*
 * Compares a whole separation request on the CoreML path with the sum of its steps run strictly
 * one after another. A temporary model folder is filled with a config and a generated convolution
 * network sized to a target FLOP count, then opened and warmed up. Each round times one request,
 * then sends the same signal chunk by chunk through the forward transform, the prediction and the
 * inverse transform, waiting for each. Both sides use the same loaded model, so the ratio printed
 * at the end shows how much the request gains by overlapping its steps.
 */
#include "mdx_path.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/bench_util.h"
#include "mx/mx.h"
#include "platform/coreml/ml_model.h"
#include "platform/dispatch/semaphore.h"
#include "platform/dispatch/serial_queue.h"
#include "support/coreml_package.h"
#include "support/mdx_folder.h"
#include "support/temp_folder.h"
#include "worker/mdx/chunked_separation.h"
#include "worker/mdx/mdx.h"
#include "worker/mdx/mdx_coreml_model.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }


// Returns source text for one convolution, optionally wrapped in a ReLU. Stride 1 and padding 1
// keep height and width, so calls can be chained. Every weight is 1 / (9 · in): with 4 input
// channels that is 1/36, and the 36 products of a constant input add up to that constant again,
// except at the padded borders.
std::string conv(const std::string& x, int64_t out, int64_t in, bool relu) {
  const double w = 1.0 / (9.0 * static_cast<double>(in));  // keeps activations near the input's scale
  std::string c = "torch.conv2d(" + x + ", torch.full([" + std::to_string(out) + ", " + std::to_string(in) +
                  ", 3, 3], " + std::to_string(w) + "), None, [1, 1], [1, 1])";
  return relu ? "torch.relu(" + c + ")" : c;
}

// A stack of 3 × 3 convolutions over the spectrum [1, 4, dim_f, dim_t]: 4 -> C, depth × (C -> C),
// C -> 4, with depth chosen so that a pass costs about `flops`.
struct Network {
  std::string program;
  // The cost of the network as built, which can differ from the cost asked for.
  double flops = 0;
};

Network convolutionStack(const vora::test::MdxShape& s, double flops) {
  constexpr int64_t C = 32;
  const double area = static_cast<double>(s.dim_f * s.dim_t);
  const double edge = 2.0 * 9.0 * area * 4.0 * C * 2.0;  // the first and the last convolution
  const double inner = 2.0 * 9.0 * area * C * C;
  // With C = 32 an inner layer costs 18432 · area and the two edge layers together 4608 · area, a
  // quarter of that. A target of 10.25 inner layers thus gives depth 10. At least one inner layer
  // is kept, even when the target is below the edge cost.
  const auto depth = std::max<int64_t>(1, std::lround((flops - edge) / inner));
  std::string p = "def forward(self, spec):\n    x = " + conv("spec", C, 4, true) + "\n";
  for (int64_t i = 0; i < depth; ++i) p += "    x = " + conv("x", C, C, true) + "\n";
  p += "    return " + conv("x", 4, C, false) + "\n";
  return {p, edge + inner * static_cast<double>(depth)};
}

}  // namespace

void mdxCoreMLPath() {
  const vora::test::MdxShape full = vora::test::fullMdxShape();
  vora::test::TempFolder dir;
  vora::test::writeMdxConfig(dir.path(), full);
  const Network net = convolutionStack(full, vora::test::mdxNetworkFlops(full));
  vora::test::writeModelPackage(
      dir / "mdx.mlpackage",
      {{"inputs", {vora::test::multiArrayFeature("spec", {1, 4, full.dim_f, full.dim_t})}},
       {"outputs", {vora::test::multiArrayFeature("out", {1, 4, full.dim_f, full.dim_t})}}},
      net.program);
  // The config and the package must both be in the folder before this opens it.
  vora::Mdx model(dir.path());
  if (!model.ane) throw std::runtime_error("the CoreML model did not open");

  // The program's first passes are its warm-up (the backend optimises it after profiling).
  model.separate(stereoTestSignal(1.0), [](double) {});

  const double duration = 10.0;
  const std::vector<float> x = stereoTestSignal(duration);
  // The hop from one chunk's start to the next: an overlap of 0.25 on a chunk of 1000 samples
  // would give 750.
  const auto stride = static_cast<int64_t>((1.0f - model.cfg.overlap) * static_cast<float>(model.chunk));
  vora::ChunkedSeparation job(x, model.chunk, model.cfg.n_fft, stride);
  const coreml::MLModel& network = model.ane->model;  // the model the requests use, warmed up
  const std::vector<int64_t> shape = {1, 4, model.cfg.dim_f, model.cfg.dim_t};

  // The same chunks, each step run alone and waited for.
  struct Parts {
    double toSpec = 0, predict = 0, fromSpec = 0;
    double total() const { return toSpec + predict + fromSpec; }
  };
  vora::dispatch::SerialQueue predictions("bench.predictions");
  // Runs every chunk through the three steps and adds up the time of each. Filling the input is
  // left out of the times.
  auto partsApart = [&] {
    Parts p;
    std::vector<float> input;
    for (int64_t k = 0; k < job.count(); ++k) {
      job.fillInput(k, input);
      auto t0 = Clock::now();
      // Taking the result out as a float vector keeps the computation of the transform inside the
      // timed span.
      std::vector<float> spectrum =
          (*model.toSpec)({mx::array(input.data(), {2, model.chunk}, mx::float32)})[0].to_float_vector();
      p.toSpec += secondsSince(t0);

      // On a queue thread of its own, as in a request (the backend's speed can differ by thread).
      t0 = Clock::now();
      std::vector<float> out;
      // Starts at zero, so the wait below blocks until the queue thread signals. The task holds
      // references to this iteration's locals, so the wait must come before they go out of scope.
      vora::dispatch::Semaphore done(0);
      predictions.async([&] {
        auto in = std::make_shared<coreml::MLMultiArray>(shape, coreml::MLMultiArrayDataType::float32);
        // The spectrum must hold exactly as many floats as the shape, 4 · dim_f · dim_t, to fill
        // the input array.
        std::memcpy(in->dataPointer(), spectrum.data(), spectrum.size() * sizeof(float));
        auto result = network.prediction(coreml::MLDictionaryFeatureProvider(
            {{"spec", coreml::MLFeatureValue::featureValueWithMultiArray(in)}}));
        out = vora::Mdx::scalars(*result->featureValueForName("out")->multiArrayValue(),
                                 static_cast<int64_t>(spectrum.size()));
        done.signal();
      });
      done.wait();
      p.predict += secondsSince(t0);

      t0 = Clock::now();
      (*model.fromSpec)({mx::array(out.data(), shape, mx::float32)})[0].to_float_vector();
      p.fromSpec += secondsSince(t0);
    }
    return p;
  };
  // Rounds alternate between the two so that both see the same machine load; the best round of
  // each is compared.
  constexpr int kRounds = 2;
  double request = 1e30;
  Parts best;
  // Makes the starting total huge, so the first round always replaces it.
  best.predict = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    const std::vector<float> y = model.separate(x, [](double) {});
    request = std::min(request, secondsSince(t0));
    // Without this a request served some other way would be timed as CoreML. It also comes before
    // partsApart uses network, which refers into model.ane.
    if (y.size() != x.size() || !model.ane) throw std::runtime_error("the request left the CoreML path");
    const Parts p = partsApart();
    // Keeps one whole round rather than the best of each step, so the three printed times add up
    // to the printed total.
    if (p.total() < best.total()) best = p;
  }
  const double parts = best.total();
  std::printf("mdx CoreML path, full size, %.0f s stereo (%lld chunks), network %.1f GFLOP per chunk, "
              "best of %d rounds\n",
              duration, static_cast<long long>(job.count()), net.flops / 1e9, kRounds);
  std::printf("request: %.2f s (real-time factor %.3f)\n", request, request / duration);
  std::printf("parts apart: toSpec %.2f s + predictions %.2f s + fromSpec %.2f s = %.2f s\n", best.toSpec,
              best.predict, best.fromSpec, parts);
  // A request of 3.0 s against parts of 3.75 s prints 0.80; below 1 means that steps overlapped.
  std::printf("request / parts: %.2f (limit 1.00)\n", request / parts);
}

}  // namespace bench
