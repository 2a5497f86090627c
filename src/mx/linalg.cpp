// Matrix products. libtorch's batched product is far slower here than a loop of plain 2-d
// products, so batch axes are walked explicitly.
#include <algorithm>
#include <map>

#include "mx/backend.h"
#include "mx/fused.h"
#include "mx/fused_rows.h"
#include "mx/ops.h"
#include "mx/packed_product.h"
#include "mx/tiles.h"
#include "mx/weight_cache.h"

namespace mx {

using detail::compute;
using detail::dims;
using detail::fail;
using detail::guarded;
using detail::result;

namespace detail {

// Below this many multiply-adds per product the loop overhead outweighs the batched kernel.
constexpr int64_t kSmallProduct = 32 * 32 * 32;

namespace {

// How the BLAS product reads the last two axes of t in place: row stride `ld` over unit-stride
// rows, or (transposed) over unit-stride columns. False when neither axis has unit stride.
bool blas_layout(const at::Tensor& t, int64_t& ld, bool& transposed) {
  const int64_t rows = t.size(-2), cols = t.size(-1), sr = t.stride(-2), sc = t.stride(-1);
  // The stride of an axis of length 1 means nothing, so it is ignored. Requiring sr >= cols
  // rejects overlapping rows, such as the stride 0 of an expanded axis. A contiguous [2, 3] has
  // strides 3 and 1 and gives ld = 3, not transposed. Its transpose [3, 2] has strides 1 and 3,
  // fails here, and passes the second test with ld = 3, transposed.
  if ((sc == 1 || cols == 1) && (rows == 1 || sr >= std::max<int64_t>(cols, 1))) {
    // A single row has no usable stride, so ld becomes the smallest legal value, and at least 1
    // even for an empty matrix.
    ld = rows == 1 ? std::max<int64_t>(cols, 1) : sr;
    transposed = false;
    return true;
  }
  if ((sr == 1 || rows == 1) && (cols == 1 || sc >= std::max<int64_t>(rows, 1))) {
    ld = cols == 1 ? std::max<int64_t>(rows, 1) : sc;
    transposed = true;
    return true;
  }
  return false;
}

// Returns raw pointers into t and offsets, so both must outlive the operand and offsets must not
// be resized. t is taken by reference because a layout BLAS cannot read is replaced by a
// contiguous copy. The offsets are not recomputed after such a copy, so for batches the caller
// must settle the layout before computing them.
MatrixOperand operand(at::Tensor& t, std::vector<int64_t>& offsets) {
  MatrixOperand o{nullptr, offsets.data(), 0, false};
  if (!blas_layout(t, o.ld, o.transposed)) {
    t = t.contiguous();
    blas_layout(t, o.ld, o.transposed);
  }
  o.data = t.data_ptr<float>();
  return o;
}

// Offsets of the matrices of a [batch..., rows, cols] view, in row-major batch order.
std::vector<int64_t> batch_offsets(const at::Tensor& t, int64_t count) {
  // idx counts like an odometer with the last batch axis fastest. Expanded axes have stride 0 and
  // so repeat a matrix: batch [2, 2] with strides 0 and 12 gives 0, 12, 0, 12. Without batch axes
  // and with count 1, the only offset is 0.
  const int64_t axes = t.dim() - 2;
  std::vector<int64_t> offsets(static_cast<size_t>(count)), idx(static_cast<size_t>(axes), 0);
  for (int64_t p = 0; p < count; ++p) {
    int64_t offset = 0;
    for (int64_t d = 0; d < axes; ++d) offset += idx[static_cast<size_t>(d)] * t.stride(d);
    offsets[static_cast<size_t>(p)] = offset;
    for (int64_t d = axes - 1; d >= 0; --d) {
      if (++idx[static_cast<size_t>(d)] < t.size(d)) break;
      idx[static_cast<size_t>(d)] = 0;
    }
  }
  return offsets;
}

// Float32 products in tiles on the backend's threads (the BLAS library itself runs single-threaded).
at::Tensor float_matmul(at::Tensor A, at::Tensor B, const std::vector<int64_t>& batch) {
  const int64_t K = A.size(-1), N = B.size(-1);
  std::vector<int64_t> out_shape(batch);
  // One tall product replaces many small ones: [4, 5, K] times [K, N] runs as 20 rows and is then
  // viewed as [4, 5, N]. This works because every batch matrix meets the same right operand.
  if (B.dim() == 2) {  // no batch axes on the right: fold the batch into the rows
    const int64_t M = A.size(-2);
    int64_t rows = 1;
    for (int64_t d = 0; d + 1 < A.dim(); ++d) rows *= A.size(d);
    A = A.reshape({rows, K});
    std::vector<int64_t> zero{0};
    const MatrixOperand a = operand(A, zero), b = operand(B, zero);
    auto out = at::empty({A.size(0), N}, A.options());
    tiled_products(1, A.size(0), N, K, a, b, out.data_ptr<float>());
    out_shape.push_back(M);
    out_shape.push_back(N);
    return out.view(out_shape);
  }
  const int64_t M = A.size(-2);
  int64_t P = 1;
  for (int64_t d : batch) P *= d;
  std::vector<int64_t> ea(batch), eb(batch);
  ea.push_back(M), ea.push_back(K);
  eb.push_back(K), eb.push_back(N);
  // Inner layouts are settled before the batch is broadcast, so that a copy never spans it.
  int64_t ld;
  bool transposed;
  if (!blas_layout(A, ld, transposed)) A = A.contiguous();
  if (!blas_layout(B, ld, transposed)) B = B.contiguous();
  // Expanding copies nothing and leaves the strides of the last two axes alone. The operand calls
  // below therefore find a readable layout and make no copy, which keeps oa and ob valid.
  auto Ae = A.expand(ea), Be = B.expand(eb);
  std::vector<int64_t> oa = batch_offsets(Ae, P), ob = batch_offsets(Be, P);
  const MatrixOperand a = operand(Ae, oa), b = operand(Be, ob);
  out_shape.push_back(M);
  out_shape.push_back(N);
  auto out = at::empty(out_shape, A.options());
  tiled_products(P, M, N, K, a, b, out.data_ptr<float>());
  return out;
}

}  // namespace

// [batch..., M, K] x [batch'..., K, N] with broadcast batch axes, computed as plain 2-d products.
at::Tensor batched_matmul(const at::Tensor& A, const at::Tensor& B) {
  const int64_t M = A.size(-2), K = A.size(-1), N = B.size(-1);
  // Float32 takes the tiled path. The other dtypes go on to libtorch's own 2-d kernels below.
  if (A.scalar_type() == at::kFloat && B.scalar_type() == at::kFloat) {
    std::vector<int64_t> ba(A.sizes().begin(), A.sizes().end() - 2);
    std::vector<int64_t> bb(B.sizes().begin(), B.sizes().end() - 2);
    return float_matmul(A, B, at::infer_size(ba, bb));
  }
  if (A.dim() == 2 && B.dim() == 2) return at::mm(A, B);
  std::vector<int64_t> ba(A.sizes().begin(), A.sizes().end() - 2);
  std::vector<int64_t> bb(B.sizes().begin(), B.sizes().end() - 2);
  std::vector<int64_t> batch = at::infer_size(ba, bb);
  // One operand without batch axes on the right: fold the batch into the rows.
  if (B.dim() == 2) {
    auto rows = A.reshape({-1, K});
    std::vector<int64_t> out(batch);
    out.push_back(M);
    out.push_back(N);
    return at::mm(rows, B).view(out);
  }
  int64_t P = 1;
  for (int64_t d : batch) P *= d;
  std::vector<int64_t> ea(batch), eb(batch);
  ea.push_back(M), ea.push_back(K);
  eb.push_back(K), eb.push_back(N);
  auto Ae = A.expand(ea), Be = B.expand(eb);
  // Compares the work of one matrix, not of the batch: 16 · 16 · 64 = 16384 goes to the batched
  // kernel, while 32 · 32 · 32 = 32768 already takes the loop.
  if (M * N * K < kSmallProduct) return at::matmul(Ae, Be);
  std::vector<int64_t> out_shape(batch);
  out_shape.push_back(M);
  out_shape.push_back(N);
  auto out = at::empty({P, M, N}, A.options());
  std::vector<int64_t> idx(batch.size(), 0);
  for (int64_t p = 0; p < P; ++p) {
    auto a = Ae, b = Be;
    // Each select(0, …) removes the leading axis, so after one step per batch axis a and b are 2-d
    // views of the matrices for this p.
    for (size_t d = 0; d < batch.size(); ++d) {
      a = a.select(0, idx[d]);
      b = b.select(0, idx[d]);
    }
    // o is a view into out, so mm_out writes the product in its final place.
    auto o = out.select(0, p);
    at::mm_out(o, a, b);
    // Advances idx in row-major order, in step with p. That is what lets the [P, M, N] result be
    // viewed as [batch..., M, N] at the end.
    for (int d = static_cast<int>(batch.size()) - 1; d >= 0; --d) {
      if (++idx[d] < batch[d]) break;
      idx[d] = 0;
    }
  }
  return out.view(out_shape);
}

}  // namespace detail

array matmul(const array& a, const array& b) {
  return guarded("matmul", {&a, &b}, [&] {
    if (a.ndim() == 0 || b.ndim() == 0) fail("matmul", "0-d operand (shapes " + shape_string(a.shape()) + " and " + shape_string(b.shape()) + ")");
    Dtype r = detail::promote(a.dtype(), b.dtype());
    // Two bool operands multiply as int32, so each result entry counts the positions where both
    // are true.
    if (r == bool_) r = int32;
    auto A = compute(a, r), B = compute(b, r);
    // A 1-d left operand becomes a row and a 1-d right operand a column. The added axes are
    // dropped again after the product.
    if (a.ndim() == 1) A = A.unsqueeze(0);
    if (b.ndim() == 1) B = B.unsqueeze(-1);
    if (A.size(-1) != B.size(-2))
      fail("matmul", "shapes " + shape_string(a.shape()) + " and " + shape_string(b.shape()) + " do not match");
    std::vector<int64_t> ba(A.sizes().begin(), A.sizes().end() - 2);
    std::vector<int64_t> bb(B.sizes().begin(), B.sizes().end() - 2);
    Shape sa(ba.begin(), ba.end()), sb(bb.begin(), bb.end());
    // Compares batch axes from the right, with missing ones counting as 1, so [5, 1] and [4] pass.
    // Checking here lets the message show the shapes the caller passed, before any axis was added.
    for (size_t i = 0; i < std::max(sa.size(), sb.size()); ++i) {
      int64_t x = i < sa.size() ? sa[sa.size() - 1 - i] : 1, y = i < sb.size() ? sb[sb.size() - 1 - i] : 1;
      if (x != y && x != 1 && y != 1)
        fail("matmul", "batch axes of " + shape_string(a.shape()) + " and " + shape_string(b.shape()) +
                           " do not broadcast");
    }
    auto out = detail::batched_matmul(A, B);
    // Each output element costs K multiplications and K additions, hence the factor 2.
    profile::flops(2.0 * static_cast<double>(out.numel()) * static_cast<double>(A.size(-1)));
    // The order matters when both operands are 1-d: [1, 1] becomes [1] here and 0-d on the next
    // line. Squeezing the last axis first would leave no axis -2 to remove.
    if (a.ndim() == 1) out = out.squeeze(-2);
    if (b.ndim() == 1) out = out.squeeze(-1);
    return result(out, r);
  });
}

namespace {

struct Term {
  std::string letters;
  at::Tensor t;
};

// Two-operand einsum mapped onto one batched matrix product; returns false when the form
// needs the general routine (ellipsis, repeated letters, broadcast sizes).
bool einsum_as_matmul(const std::string& in_a, const std::string& in_b, const std::string& out,
                      at::Tensor A, at::Tensor B, at::Tensor& res) {
  // True when s holds only letters and none twice. This turns away the dots of an ellipsis,
  // diagonals such as "ii", and a further comma.
  auto unique = [](const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i)
      if (!std::isalpha(static_cast<unsigned char>(s[i])) || s.find(s[i], i + 1) != std::string::npos) return false;
    return true;
  };
  if (!unique(in_a) || !unique(in_b) || !unique(out)) return false;
  std::map<char, int64_t> size;
  for (size_t i = 0; i < in_a.size(); ++i) size[in_a[i]] = A.size(static_cast<int64_t>(i));
  // A letter shared by both operands must have the same size in each. A size 1 against n is left
  // to the general routine.
  for (size_t i = 0; i < in_b.size(); ++i) {
    auto it = size.find(in_b[i]);
    if (it != size.end() && it->second != B.size(static_cast<int64_t>(i))) return false;
    size[in_b[i]] = B.size(static_cast<int64_t>(i));
  }
  for (char c : out)
    if (!size.count(c)) return false;
  auto has = [](const std::string& s, char c) { return s.find(c) != std::string::npos; };
  // Letters summed within one operand only.
  auto sum_own = [&](at::Tensor& t, std::string& s, const std::string& other) {
    // Collects the axes first and sums them in one call, so the collected indices stay right. In
    // "ijk,kl->il" the letter j occurs only in A, so axis 1 is summed and la becomes "ik".
    std::vector<int64_t> d;
    std::string kept;
    for (size_t i = 0; i < s.size(); ++i) {
      if (!has(other, s[i]) && !has(out, s[i])) d.push_back(static_cast<int64_t>(i));
      else kept += s[i];
    }
    if (!d.empty()) t = t.sum(d);
    s = kept;
  };
  std::string la = in_a, lb = in_b;
  sum_own(A, la, in_b);
  sum_own(B, lb, in_a);
  std::string batch, left, right, contract;
  for (char c : la) {
    // A shared letter is a batch axis when the output keeps it and is contracted when it does not.
    // For "bij,bjk->bik" this gives batch b, contract j, left i and, from the loop below, right k.
    if (has(lb, c)) (has(out, c) ? batch : contract) += c;
    else left += c;
  }
  for (char c : lb)
    if (!has(la, c)) right += c;
  auto perm = [](const std::string& from, const std::string& to) {
    std::vector<int64_t> p;
    // permute wants, for each new axis, its old position, which is the index of the letter in
    // from.
    for (char c : to) p.push_back(static_cast<int64_t>(from.find(c)));
    return p;
  };
  auto prod = [&](const std::string& s) {
    int64_t n = 1;
    for (char c : s) n *= size[c];
    return n;
  };
  // The product over no letters is 1, so forms that lack a group still fit: "i,j->ij" runs as [1,
  // I, 1] times [1, 1, J].
  int64_t P = prod(batch), L = prod(left), C = prod(contract), R = prod(right);
  auto Ap = A.permute(perm(la, batch + left + contract)).reshape({P, L, C});
  auto Bp = B.permute(perm(lb, batch + contract + right)).reshape({P, C, R});
  auto prodt = detail::batched_matmul(Ap, Bp);
  std::vector<int64_t> full;
  // The product's axes come out as batch, left, right. sum_own has removed every letter that is
  // neither shared nor in the output, so order and out hold the same letters and the permutation
  // is complete.
  std::string order = batch + left + right;
  for (char c : order) full.push_back(size[c]);
  res = prodt.reshape(full).permute(perm(order, out)).contiguous();
  return true;
}

}  // namespace

array einsum(const std::string& subscripts, const std::vector<array>& operands) {
  if (operands.empty()) throw error("einsum: no operands");
  return guarded("einsum", {&operands.front()}, [&] {
    Dtype r = operands.front().dtype();
    // All operands are promoted to one common dtype before either route is chosen, so the result's
    // dtype does not depend on the route.
    for (const auto& o : operands) r = detail::promote(r, o.dtype());
    if (r == bool_) r = int32;
    std::vector<at::Tensor> ts;
    for (const auto& o : operands) ts.push_back(compute(o, r));
    std::string s;
    for (char c : subscripts)
      if (c != ' ') s += c;
    auto arrow = s.find("->");
    // Only an explicit output with exactly two operands is tried as a matrix product. Everything
    // else, and any form einsum_as_matmul declines, reaches at::einsum below.
    if (arrow != std::string::npos && ts.size() == 2) {
      std::string ins = s.substr(0, arrow), out = s.substr(arrow + 2);
      auto comma = ins.find(',');
      if (comma != std::string::npos) {
        std::string a = ins.substr(0, comma), b = ins.substr(comma + 1);
        if (a.size() != static_cast<size_t>(ts[0].dim()) || b.size() != static_cast<size_t>(ts[1].dim()))
          fail("einsum", "subscripts " + subscripts + " do not fit shapes " + shape_string(operands[0].shape()) +
                             " and " + shape_string(operands[1].shape()));
        at::Tensor res;
        if (einsum_as_matmul(a, b, out, ts[0], ts[1], res)) return result(res, r);
      }
    }
    return result(at::einsum(subscripts, ts), r);
  });
}

namespace fast {

namespace {
// Rows from which a dense layer multiplies by its packed weight.
constexpr int64_t kPackedRows = 64;
}  // namespace

// Computes residual + scale · act(x · weightᵀ + bias) over the last axis of x, with weight as [N,
// K]. Steps whose argument is absent are skipped. Float32 input does the finishing steps tile by
// tile inside the product; any other dtype composes the separate array operations.
array linear(const array& x, const array& weight, const std::optional<array>& bias, Activation activation,
             const std::optional<array>& scale, const std::optional<array>& residual) {
  return guarded("linear", {&x, &weight}, [&] {
    if (x.ndim() < 1 || weight.ndim() != 2 || x.shape(-1) != weight.shape(1))
      fail("linear", "input " + shape_string(x.shape()) + " does not fit weight " + shape_string(weight.shape()));
    const int64_t N = weight.shape(0), K = weight.shape(1);
    for (const auto* v : {&bias, &scale}) {
      if (*v && (*v)->shape() != Shape{N})
        fail("linear", "vector " + shape_string((*v)->shape()) + " for weight " + shape_string(weight.shape()));
    }
    Shape shape = x.shape();
    shape.back() = N;
    if (residual) {
      const Shape& rs = residual->shape();
      bool fits = rs.size() <= shape.size();
      // Aligns axes from the right, and each must match or be 1. For an output of [2, 5, 8],
      // residuals [8] and [5, 1] fit, while [4, 5, 8] does not. The residual may not enlarge the
      // output.
      for (size_t i = 0; fits && i < rs.size(); ++i) {
        const int64_t want = shape[shape.size() - rs.size() + i];
        fits = rs[i] == want || rs[i] == 1;
      }
      if (!fits) fail("linear", "residual " + shape_string(rs) + " does not broadcast to " + shape_string(shape));
    }
    bool plain = x.dtype() == float32 && weight.dtype() == float32;
    for (const auto* v : {&bias, &scale, &residual}) plain = plain && (!*v || (*v)->dtype() == float32);
    // The order of these steps must stay that of finish_dense: bias before the activation, scale
    // after it, residual last. Otherwise the result would depend on the dtype by more than
    // rounding.
    if (!plain) {
      array y = matmul(x, transpose(weight));
      if (bias) y = add(y, *bias);
      if (activation == Activation::gelu) y = gelu(y);
      if (scale) y = multiply(y, *scale);
      if (residual) y = add(*residual, y);
      return y;
    }
    // All leading axes fold into rows. A 1-d x skips the loop and runs as a single row.
    int64_t rows = 1;
    for (int d = 0; d + 1 < x.ndim(); ++d) rows *= x.shape(d);
    at::Tensor A = compute(x, float32).reshape({rows, K});
    // The transpose is only a view. A contiguous weight [512, 256] becomes [256, 512] with strides
    // 1 and 256, which operand reads in place as transposed with ld = 256.
    at::Tensor B = compute(weight, float32).t();
    std::vector<int64_t> zero{0};
    const detail::MatrixOperand a = detail::operand(A, zero), b = detail::operand(B, zero);
    // These own the memory behind the raw pointers in finish, so they are declared outside the ifs
    // and must live until the product is done.
    at::Tensor bt, st, rt;
    detail::DenseFinish finish;
    finish.n = N;
    finish.gelu = activation == Activation::gelu;
    if (bias) {
      bt = compute(*bias, float32).contiguous();
      finish.bias = bt.data_ptr<float>();
    }
    if (scale) {
      st = compute(*scale, float32).contiguous();
      finish.scale = st.data_ptr<float>();
    }
    if (residual) {
      // finish_dense reads the residual with row stride N, so a broadcast one is written out in
      // full as [rows, N].
      rt = compute(*residual, float32).expand(detail::dims(shape)).reshape({rows, N}).contiguous();
      finish.residual = rt.data_ptr<float>();
    }
    auto out = at::empty({rows, N}, A.options());
    // With no step to do, both paths get an empty epilogue and run the bare product.
    const bool finishes = finish.bias || finish.scale || finish.residual || finish.gelu;
    // At 63 rows the tiled path below still runs. Products with an empty K or N also go there,
    // whatever the row count.
    if (rows >= kPackedRows && K > 0 && N > 0) {
      // Enough rows to repay packing the weight (once: it is kept while the weight lives).
      const at::Tensor left = A.stride(1) == 1 && A.stride(0) >= K ? A : A.contiguous();
      // Packing takes the weight as stored, [N, K], whereas the tiled path reads its transpose B.
      const auto packed = detail::packed_rows(compute(weight, float32), false);
      detail::weight_product(rows, {left.data_ptr<float>(), left.stride(0), 1, K, 0}, *packed, nullptr,
                             detail::ProductFinish::none, out.data_ptr<float>(), N, {}, finishes ? &finish : nullptr);
      profile::flops(2.0 * static_cast<double>(rows) * static_cast<double>(N) * static_cast<double>(K));
      return result(out.view(detail::dims(shape)), float32);
    }
    // The epilogue finishes each tile in place. Its first argument, the product's index, is
    // ignored because there is just one product. As the batch is folded, i0 and j0 index the whole
    // [rows, N] output and so also the residual. The lambda captures by reference and must not
    // outlive this call.
    detail::tiled_products(1, rows, N, K, a, b, out.data_ptr<float>(),
                           finishes ? detail::TileEpilogue([&](int64_t, int64_t i0, int64_t j0, int64_t r,
                                                               int64_t columns, float* c, int64_t ldc) {
                             detail::finish_dense(finish, i0, j0, r, columns, c, ldc);
                           })
                                    : detail::TileEpilogue());
    profile::flops(2.0 * static_cast<double>(rows) * static_cast<double>(N) * static_cast<double>(K));
    return result(out.view(detail::dims(shape)), float32);
  });
}

}  // namespace fast

array outer(const array& a, const array& b) {
  return guarded("outer", {&a, &b}, [&] {
    // Flattens both operands, so shapes [2, 3] and [4] give [6, 4]. The product itself is a
    // broadcast of a column against a row.
    return multiply(reshape(a, {-1, 1}), reshape(b, {1, -1}));
  });
}

}  // namespace mx
