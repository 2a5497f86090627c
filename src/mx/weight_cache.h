// Packed forms of the weights of convolutions and dense layers, private to the array layer.
//
// A layer multiplies by the same weight at every call; packing it (a transposing copy of the whole
// weight) costs as much as a product of a few hundred rows. So a packed form is kept while the
// storage of the weight it came from lives: the entry is keyed by the source tensor's storage,
// offset, sizes and strides and by a variant number (how the caller derives the packed matrix from
// the source), and is dropped once that storage is freed. Arrays are not changed in place, so a
// live storage always holds the values its packed form was made from.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "mx/packed_product.h"

namespace mx::detail {

// The packed form `build` makes of the float32 tensor `source`, built on the first call for that
// source and variant and returned from the cache afterwards. Any thread; concurrent first calls
// may each build it.
std::shared_ptr<const PackedWeight> packed_weight(const at::Tensor& source, const std::vector<int64_t>& variant,
                                                  const std::function<PackedWeight()>& build);

// The packed form of source viewed as W [n, k] = [size(0), numel / size(0)] (row-major), gated or not.
std::shared_ptr<const PackedWeight> packed_rows(const at::Tensor& source, bool gated);

}  // namespace mx::detail
