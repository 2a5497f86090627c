/*
 * Adds, multiplies and multiply-adds float arrays one element at a time; each index is read before
 * it is written, which is what permits in-place use.
 */
#include "platform/vdsp/vdsp.h"

namespace vora::vdsp {

void vadd(const float* a, const float* b, float* c, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) c[i] = a[i] + b[i];
}

void vmul(const float* a, const float* b, float* c, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) c[i] = a[i] * b[i];
}

void vma(const float* a, const float* b, const float* c, float* d, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const float product = a[i] * b[i];
    d[i] = product + c[i];
  }
}

}  // namespace vora::vdsp
