// Products with a packed right operand: a weight packed once into panels of 64 columns and then
// multiplied by many left operands (the steps of a recurrence, the windows of a convolution, the
// rows of a dense layer). Packed, a panel is read in order, one cache line after the other.
//
// The product kernel holds a block of rows x 64 columns of the result in registers and reads the
// left operand in place: row i of A starts at a + i·lda and its contraction is `chunks` runs of
// `run` contiguous floats, `chunkStride` apart. So the windows of a convolution are read straight
// from its input, whatever their overlap (lda below the contraction length), and the taps of a
// window that are not contiguous (dilation, a kernel along the slower axis of a 2-d input) are its
// chunks. The contraction is summed in the same order for every shape of tiles: element (i, j)
// depends on A's row i, B's column j and the contraction's chunking only.
#pragma once

#include <cstdint>
#include <memory>

namespace mx::detail {

// The instruction sets the product kernel is built for; it runs the widest the processor has.
enum class ProductKernel { sse2, avx2, avx512 };
// Makes later products run the given kernel (or the widest the processor has, if narrower) and
// returns the one used so far. For tests of the narrower kernels; not for concurrent use.
ProductKernel use_product_kernel(ProductKernel kernel);

// Columns of one panel, of one three-vector panel and of one narrow panel (PackedWeight).
inline constexpr int64_t kPanelColumns = 64;
inline constexpr int64_t kTriplePanelColumns = 48;
inline constexpr int64_t kNarrowPanelColumns = 16;

// Floats that pack_columns writes for a [k, n] operand: ceil(n / 64) panels of k x 64.
int64_t packed_size(int64_t k, int64_t n);

// Packs B [k, n] into panels of 64 columns, k rows each, the columns past n zero. Element (p, j) of
// B is at b[p * ldb + j], or at b[j * ldb + p] when `transposed`. Any thread.
void pack_columns(int64_t k, int64_t n, const float* b, int64_t ldb, bool transposed, float* packed);

// C [m, n] = A [m, k] · B for A row-major with row stride lda, B packed by pack_columns and C with
// row stride ldc (k = 0 gives zeros). Runs on the calling thread.
void packed_product(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* packed, float* c,
                    int64_t ldc);

// B = Wᵀ for a weight W [n, k] (row j at w + j·ldw), packed in panels of 64 columns (or 48 or 16,
// for weights whose columns would leave much of a 64-column panel empty: see preferred_width) with
// k rows each. Gated, W's rows are the halves [a; b] of a gated unit (n even, panels 64 wide):
// panel p then holds columns 32p ..< 32p + 32 of the first half followed by the same columns of
// the second, so that one panel of the product holds both halves of its 32 gated channels.
// Immutable once built; any thread may read it.
class PackedWeight {
 public:
  // Where the packed values live: the heap for a weight packed for one call, memory carved from
  // large blocks (allocator.h) for one kept as long as its layer.
  enum class Lifetime { call, lasting };
  PackedWeight(const float* w, int64_t n, int64_t k, int64_t ldw, bool gated, int64_t panelWidth = kPanelColumns,
               Lifetime lifetime = Lifetime::call);
  // B [k, n] given as it is (row p at b + p·ldb) instead of as W's rows: W = Bᵀ, not gated.
  static PackedWeight of_columns(const float* b, int64_t k, int64_t n, int64_t ldb,
                                 int64_t panelWidth = kPanelColumns, Lifetime lifetime = Lifetime::call);
  // The panel width that wastes less of the product on padding columns for n columns.
  static int64_t preferred_width(int64_t n);
  int64_t rows() const { return k_; }     // contraction length k
  int64_t columns() const { return n_; }  // n
  bool gated() const { return gated_; }
  int64_t panelWidth() const { return width_; }
  int64_t panels() const { return panels_; }
  const float* panel(int64_t p) const { return data_.get() + p * k_ * width_; }
  // Output columns of the product: n, or n / 2 gated.
  int64_t outputs() const { return gated_ ? n_ / 2 : n_; }
  // Output columns that panel p produces (its width, or half of it gated; fewer in the last).
  int64_t panelOutputs(int64_t p) const;
  // Column c of panel p as a column of W's rows (c < width), or -1 for padding.
  int64_t sourceColumn(int64_t p, int64_t c) const;

 private:
  struct Free {
    Lifetime lifetime = Lifetime::call;
    void operator()(float* p) const;
  };
  PackedWeight(const float* w, int64_t n, int64_t k, int64_t stride, int64_t step, bool gated, int64_t panelWidth,
               Lifetime lifetime);
  int64_t n_, k_;
  bool gated_;
  int64_t width_;
  int64_t panels_ = 0;
  std::unique_ptr<float[], Free> data_;
};

// The left operand: row i starts at data + i·ld; its contraction is `chunks` runs of `run` floats,
// run c at offset c·chunkStride from the row's start (chunks x run = the weight's k).
struct LeftRows {
  const float* data;
  int64_t ld;
  int64_t chunks = 1;
  int64_t run = 0;
  int64_t chunkStride = 0;
};

// What the product's tiles do with each result before it is stored: nothing, fast::gelu, or (gated
// weights) the gate a · sigmoid(b) of fast::glu.
enum class ProductFinish { none, gelu, glu };

// Where the output columns of a row go: by default side by side; with a width w > 0, column j of
// row i at c + i·ldc + (j / w)·stride + j % w, so that one product fills several separate blocks of
// columns (the phases of a transposed convolution along its slower axis).
struct ColumnGroups {
  int64_t width = 0;
  int64_t stride = 0;
};

struct DenseFinish;  // fused_rows.h

// C [m, outputs] = finish(A · B + bias) for A [m, k] given by `a`, the packed weight B, bias [n]
// (null: none; gated: n values for the two halves, as W's rows) and C with row stride ldc. The bias
// starts each sum; the finish rounds exactly as fast::gelu and fast::glu do. glu needs a gated
// weight and a gated weight needs glu. `dense`, given, is a dense layer's finish instead (with no
// finish or groups here), applied to each tile once it is stored, C being the whole [m, n]
// product. Runs on the backend's threads (on the calling thread inside a parallel region or for
// small products). C must not overlap A.
void weight_product(int64_t m, const LeftRows& a, const PackedWeight& b, const float* bias, ProductFinish finish,
                    float* c, int64_t ldc, ColumnGroups groups = {}, const DenseFinish* dense = nullptr);

// C [m, n] += A · B, as weight_product computes the sum (B not gated).
void weight_product_add(int64_t m, const LeftRows& a, const PackedWeight& b, float* c, int64_t ldc);

// Number of packed weights the array layer's weight cache (weight_cache.h) holds for live
// storages now. For tests.
int64_t packed_weight_count();

}  // namespace mx::detail
