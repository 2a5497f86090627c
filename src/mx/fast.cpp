/*
 * Computes scaled dot-product attention, rotary position embedding, layer and RMS normalisation,
 * and a block-by-block driver for element-wise functions. The first four share one path: a guarded
 * body checks shapes, picks a result type, brings the operands to backend tensors with compute,
 * does the arithmetic and hands the tensor to result with that type. Attention then splits, with
 * non-empty float32 tensors going to a strided kernel and the rest to a loop over heads. The block
 * driver stays outside that path and works on arrays, calling the given function once per block.
 */
#include "mx/fast.h"

#include <cmath>

#include "mx/attention_kernel.h"
#include "mx/backend.h"
#include "mx/ops.h"
#include "mx/tiles.h"

namespace mx::fast {

using detail::compute;
using detail::fail;
using detail::guarded;
using detail::result;

namespace detail_attention {
// Queries per block on the per-head path of the other element types (float64).
constexpr int64_t kQueryBlock = 256;

// The kernel reads rows in place when their elements have unit stride and the row stride is at
// least the width, as the products need; the head views that the models pass ([B, L, H, D]
// memory seen as [B, H, L, D]) are read without a copy.
at::Tensor rows_in_place(const at::Tensor& t) {
  // The stride of an axis of length 1 is never stepped along, so both tests ignore it. Rows
  // repeated by an expand have stride 0, fail the second test and are copied.
  const bool unit = t.size(3) == 1 || t.stride(3) == 1;
  const bool apart = t.size(2) == 1 || t.stride(2) >= t.size(3);
  return unit && apart ? t : t.contiguous();
}

// Strides count elements, not bytes. A single row reports its width as row stride, because
// rows_in_place accepts such a tensor whatever its stride says. The pointer is borrowed, so the
// tensor must outlive the kernel call.
mx::detail::AttentionOperand operand(const at::Tensor& t) {
  return {t.data_ptr<float>(), t.stride(0), t.stride(1), t.size(2) == 1 ? t.size(3) : t.stride(2)};
}
}  // namespace detail_attention

array scaled_dot_product_attention(const array& queries, const array& keys, const array& values, float scale) {
  return guarded("scaled_dot_product_attention", {&queries, &keys, &values}, [&] {
    if (queries.ndim() != 4 || keys.ndim() != 4 || values.ndim() != 4)
      fail("scaled_dot_product_attention", "expects [B, H, L, D] queries, keys and values (shapes " +
                                               shape_string(queries.shape()) + ", " + shape_string(keys.shape()) +
                                               ", " + shape_string(values.shape()) + ")");
    const int64_t B = queries.shape(0), H = queries.shape(1), L = queries.shape(2), D = queries.shape(3);
    const int64_t Hk = keys.shape(1), S = keys.shape(2), Dv = values.shape(3);
    // Key heads may be fewer than query heads if they divide them evenly. Hk == 0 has to be tested
    // before the remainder, which would otherwise divide by zero.
    if (keys.shape(0) != B || values.shape(0) != B || values.shape(1) != Hk || values.shape(2) != S ||
        keys.shape(3) != D || Hk == 0 || H % Hk != 0)
      fail("scaled_dot_product_attention", "shapes " + shape_string(queries.shape()) + ", " +
                                               shape_string(keys.shape()) + " and " + shape_string(values.shape()) +
                                               " do not fit");
    Dtype r = mx::detail::promote(mx::detail::promote(queries.dtype(), keys.dtype()), values.dtype());
    if (!is_floating_point(r)) fail("scaled_dot_product_attention", "needs floating-point operands");
    auto q = compute(queries, r), k = compute(keys, r), v = compute(values, r);
    auto out = at::empty({B, H, L, Dv}, q.options());
    // Each query-key pair costs D multiply-adds for its score and Dv for its share of the output,
    // two operations each.
    profile::flops(2.0 * static_cast<double>(B * H * L) * static_cast<double>(S) * static_cast<double>(D + Dv));
    // Half-precision types compute in float32 too; their result is rounded once, below.
    if (q.scalar_type() == at::kFloat && S > 0 && L > 0 && D > 0 && Dv > 0) {
      using detail_attention::operand;
      // Assigning back to q, k and v keeps any copies alive while the kernel reads through raw
      // pointers.
      q = detail_attention::rows_in_place(q);
      k = detail_attention::rows_in_place(k);
      v = detail_attention::rows_in_place(v);
      // Heads interleaved in the queries' rows stay interleaved in the output, so that merging
      // the heads back is a view.
      if (H > 1 && L > 1 && q.stride(1) < q.stride(2)) out = at::empty({B, L, H, Dv}, q.options()).permute({0, 2, 1, 3});
      // The output strides are read from the tensor because they depend on the layout: interleaved
      // heads give a head stride of Dv and a row stride of H * Dv.
      mx::detail::attention(B, H, Hk, L, S, D, Dv, scale, operand(q), operand(k), operand(v),
                            {out.data_ptr<float>(), out.stride(0), out.stride(1), out.stride(2)});
      return result(out, r);
    }
    // Consecutive query heads share a key head: with H = 8 and Hk = 2, group is 4, so heads 0 to 3
    // use key head 0 and heads 4 to 7 use key head 1.
    const int64_t group = H / Hk;
    const int64_t block = std::min<int64_t>(detail_attention::kQueryBlock, std::max<int64_t>(L, 1));
    for (int64_t b = 0; b < B; ++b) {
      for (int64_t h = 0; h < H; ++h) {
        auto kt = k[b][h / group].t();
        auto vh = v[b][h / group];
        auto qh = q[b][h];
        auto oh = out[b][h];
        for (int64_t l0 = 0; l0 < L; l0 += block) {
          const int64_t n = std::min(block, L - l0);
          // Scaling the n x D queries gives the same scores as scaling the n x S product. With S =
          // 0 the products below have no terms and the output is zero.
          auto scores = at::mm(qh.narrow(0, l0, n) * scale, kt);
          auto weights = at::softmax(scores, 1);
          auto dst = oh.narrow(0, l0, n);
          // dst is a view into out, so the product lands in its final place.
          at::mm_out(dst, weights, vh);
        }
      }
    }
    return result(out, r);
  });
}

array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
           const std::optional<array>& freqs) {
  return guarded("rope", {&x}, [&] {
    if (x.ndim() < 2) fail("rope", "expects [..., L, D], got " + shape_string(x.shape()));
    const int64_t L = x.shape(-2), D = x.shape(-1);
    if (dims < 2 || dims % 2 != 0 || dims > D)
      fail("rope", "dims " + std::to_string(dims) + " must be even and at most " + std::to_string(D));
    const int64_t half = dims / 2;
    at::Tensor inv_freq;
    // Given freqs win over base, which is then not looked at. They multiply the positions as they
    // are, with no reciprocal taken.
    if (freqs) {
      if (freqs->size() != half)
        fail("rope", "freqs " + shape_string(freqs->shape()) + " needs " + std::to_string(half) + " values");
      inv_freq = compute(*freqs, float32).reshape({half});
    } else {
      if (!base) fail("rope", "neither base nor freqs given");
      auto i = at::arange(half, at::TensorOptions().dtype(at::kFloat));
      // Powers are taken through the logarithm: base 10000 and dims 8 give 1, 0.1, 0.01 and 0.001.
      inv_freq = at::exp(i * (-2.0f * std::log(*base) / static_cast<float>(dims)));
    }
    // The offset is added before scaling, so a sequence fed in pieces gets the same angles as in
    // one call if each piece passes the number of rows before it.
    auto pos = (at::arange(L, at::TensorOptions().dtype(at::kFloat)) + static_cast<float>(offset)) * scale;
    auto theta = pos.unsqueeze(1) * inv_freq.unsqueeze(0);  // [L, dims/2]
    auto c = at::cos(theta), s = at::sin(theta);
    Dtype r = is_floating_point(x.dtype()) ? x.dtype() : float32;
    auto t = compute(x, r);
    auto rot = t.narrow(-1, 0, dims);
    at::Tensor x1, x2;
    if (traditional) {
      auto pairs = rot.unflatten(-1, {half, 2});
      x1 = pairs.select(-1, 0);
      x2 = pairs.select(-1, 1);
    } else {
      x1 = rot.narrow(-1, 0, half);
      x2 = rot.narrow(-1, half, half);
    }
    auto y1 = x1 * c - x2 * s;
    auto y2 = x1 * s + x2 * c;
    // The halves go back in the layout they were read from: stacking on a new last axis and
    // flattening interleaves y1 and y2, while cat puts them one after the other.
    at::Tensor rotated = traditional ? at::stack({y1, y2}, -1).flatten(-2) : at::cat({y1, y2}, -1);
    if (dims < D) rotated = at::cat({rotated, t.narrow(-1, dims, D - dims)}, -1);
    return result(rotated, r);
  });
}

array layer_norm(const array& x, const std::optional<array>& weight, const std::optional<array>& bias, float eps) {
  return guarded("layer_norm", {&x}, [&] {
    if (x.ndim() < 1) fail("layer_norm", "0-d input");
    const int64_t D = x.shape(-1);
    Dtype r = is_floating_point(x.dtype()) ? x.dtype() : float32;
    auto t = compute(x, r);
    c10::optional<at::Tensor> w, b;
    if (weight) {
      // Only the element count is checked, so a weight of shape [1, D] also passes and is
      // flattened.
      if (weight->size() != D) fail("layer_norm", "weight " + shape_string(weight->shape()) + " for input " + shape_string(x.shape()));
      w = compute(*weight, r).reshape({D});
    }
    if (bias) {
      if (bias->size() != D) fail("layer_norm", "bias " + shape_string(bias->shape()) + " for input " + shape_string(x.shape()));
      b = compute(*bias, r).reshape({D});
    }
    return result(at::layer_norm(t, {D}, w, b, eps), r);
  });
}

array rms_norm(const array& x, const std::optional<array>& weight, float eps) {
  return guarded("rms_norm", {&x}, [&] {
    if (x.ndim() < 1) fail("rms_norm", "0-d input");
    const int64_t D = x.shape(-1);
    Dtype r = is_floating_point(x.dtype()) ? x.dtype() : float32;
    auto t = compute(x, r);
    // The mean is not subtracted. The kept last axis lets the factor broadcast over the row, and a
    // positive eps inside the root keeps an all-zero row at zero instead of NaN.
    auto y = t * at::rsqrt(t.square().mean(-1, true) + eps);
    if (weight) {
      if (weight->size() != D) fail("rms_norm", "weight " + shape_string(weight->shape()) + " for input " + shape_string(x.shape()));
      y = y * compute(*weight, r).reshape({D});
    }
    return result(y, r);
  });
}

array blockwise(const array& x, const std::function<array(const array&)>& f) {
  // Elements per block: each temporary is 64 KiB of float32, below the heap's mapping threshold.
  constexpr int64_t kBlock = 1 << 14;
  const int64_t n = x.size();
  // Here f sees x in its own shape; larger inputs reach it as 1-D blocks.
  if (n <= kBlock) return f(x);
  const array flat = reshape(contiguous(x), {n});
  auto apply = [&](int64_t start) {
    const int64_t stop = std::min(n, start + kBlock);
    array y = f(slice(flat, {start}, {stop}));
    if (y.shape() != Shape{stop - start})
      throw error("blockwise: the function changed the shape " + shape_string({stop - start}) + " into " +
                  shape_string(y.shape()));
    return y;
  };
  const array first = apply(0);  // fixes the element type of the result
  const size_t item = first.itemsize();
  // Rounded up, so the last block may be short: n = 40000 gives 3 blocks of 16384, 16384 and 7232
  // elements.
  const int64_t blocks = (n + kBlock - 1) / kBlock;
  array out = make_array({n}, first.dtype(), [&](void* data) {
    auto* bytes = static_cast<unsigned char*>(data);
    first.copy_to(bytes);
    // Block 0 is already copied, so the tiles cover the other blocks - 1 and the loop shifts its
    // indices by one. Blocks write disjoint byte ranges, so the threads need no lock.
    mx::detail::parallel_tiles(blocks - 1, [&](int64_t begin, int64_t end) {
      for (int64_t b = begin + 1; b < end + 1; ++b) {
        const array y = apply(b * kBlock);
        if (y.dtype() != first.dtype()) throw error("blockwise: blocks came out in different element types");
        y.copy_to(bytes + static_cast<size_t>(b * kBlock) * item);
      }
    });
  });
  return reshape(out, x.shape());
}

}  // namespace mx::fast
