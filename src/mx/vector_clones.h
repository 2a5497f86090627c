// VORA_VECTOR_CLONES: builds a row loop for several vector widths, picked at load time. The
// kernels that use it compute the same element by element at every width (no contraction,
// lane-wise sums), so every clone gives the same bits.
// Under ThreadSanitizer there is one plain version: the loader runs the clone resolvers before
// the sanitizer's runtime is up, and an instrumented resolver crashes there.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define VORA_VECTOR_CLONES
#else
#define VORA_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
