// Single-precision vector routines for the engine's overlap-add, as plain loops. Every product
// and every sum is rounded on its own (the project builds without floating-point contraction),
// so results are exact IEEE single-precision values whatever the machine.
//
// Buffers hold at least `n` floats; the output may be the same buffer as an input (in-place use),
// other partial overlaps are not allowed. Pure functions: any thread.
#pragma once

#include <cstddef>

namespace vora::vdsp {

// c[i] = a[i] + b[i]
void vadd(const float* a, const float* b, float* c, std::size_t n);
// c[i] = a[i] * b[i]
void vmul(const float* a, const float* b, float* c, std::size_t n);
// d[i] = a[i] * b[i] + c[i], the product rounded before the sum
void vma(const float* a, const float* b, const float* c, float* d, std::size_t n);

}  // namespace vora::vdsp
