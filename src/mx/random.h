// Pseudo-random arrays for generated test weights and benchmarks. Deterministic for a seed.
#pragma once

#include <cstdint>

#include "mx/array.h"

namespace mx::random {

void seed(uint64_t value);
array normal(const Shape& shape, Dtype dtype = float32, float loc = 0.0f, float scale = 1.0f);
array uniform(float low, float high, const Shape& shape, Dtype dtype = float32);

}  // namespace mx::random
