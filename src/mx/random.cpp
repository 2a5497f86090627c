/*
 * Draws float32 samples from one process-wide CPU generator, then scales and shifts them before
 * the conversion to the requested type. Each draw advances the shared state, so an array depends
 * on the seed and on the draws made before it. The mutex covers seeding and drawing; the
 * arithmetic after it works on a local tensor.
 */
#include "mx/random.h"

#include <ATen/CPUGeneratorImpl.h>

#include <mutex>

#include "mx/backend.h"

namespace mx::random {

namespace {

std::mutex& generator_mutex() {
  static std::mutex m;
  return m;
}

at::Generator& generator() {
  // Built on first use with seed 0, so draws made without seed() still start from a fixed state.
  static at::Generator g = at::make_generator<at::CPUGeneratorImpl>(0);
  return g;
}

}  // namespace

void seed(uint64_t value) {
  detail::ensure_init();
  std::lock_guard<std::mutex> lock(generator_mutex());
  generator().set_current_seed(value);
}

array normal(const Shape& shape, Dtype dtype, float loc, float scale) {
  return detail::guarded("normal", {}, [&] {
    count_of(shape);
    if (!is_floating_point(dtype)) detail::fail("normal", "needs a floating-point type");
    at::Tensor t;
    {
      std::lock_guard<std::mutex> lock(generator_mutex());
      t = at::randn(detail::dims(shape), generator(), at::TensorOptions().dtype(at::kFloat));
    }
    return detail::result(t * scale + loc, dtype);
  });
}

array uniform(float low, float high, const Shape& shape, Dtype dtype) {
  return detail::guarded("uniform", {}, [&] {
    count_of(shape);
    if (!is_floating_point(dtype)) detail::fail("uniform", "needs a floating-point type");
    at::Tensor t;
    {
      std::lock_guard<std::mutex> lock(generator_mutex());
      t = at::rand(detail::dims(shape), generator(), at::TensorOptions().dtype(at::kFloat));
    }
    // Maps [0, 1) onto the range from low: with low -1 and high 3, a sample of 0.25 becomes 0.
    return detail::result(t * (high - low) + low, dtype);
  });
}

}  // namespace mx::random
