// Built with floating-point contraction (src/CMakeLists.txt): the accumulations below are fused
// multiply-adds on processors that have them.
#include "mx/packed_product.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "mx/allocator.h"
#include "mx/fused_rows.h"
#include "mx/tiles.h"

#if defined(__GNUC__) && !defined(__clang__)
// The vector helpers below are always inlined, so no call passes them by value.
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace mx::detail {

namespace {

constexpr int64_t kPanel = kPanelColumns;
// Contraction steps per pass over a panel: the panel's slice (KC x 64 floats, 64 KiB) stays in the
// core's cache while every row block of a tile reads it.
constexpr int64_t kDepth = 256;
// Below this many multiply-adds a product runs on the calling thread.
constexpr double kParallelWork = 1 << 21;

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

template <typename V>
[[gnu::always_inline]] inline V load(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename V>
[[gnu::always_inline]] inline void store(float* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// Rows [0, R) x columns [0, NV·lanes) of C += A · B over kc contraction steps: A's rows at
// a + r·lda, B's rows P floats (a panel's width) apart from b (this call's first column), C's rows
// ldc apart. `start`, when given, replaces C's current values as the first term (the bias of the
// columns, or zeros).
template <typename V, int R, int NV, int64_t P>
[[gnu::always_inline]] inline void micro(int64_t kc, const float* a, int64_t lda, const float* b, float* c, int64_t ldc,
                                         const float* start) {
  constexpr int L = static_cast<int>(sizeof(V) / sizeof(float));
  V acc[R][NV];
  if (start) {
    for (int v = 0; v < NV; ++v) {
      const V s = load<V>(start + v * L);
      for (int r = 0; r < R; ++r) acc[r][v] = s;
    }
  } else {
    for (int r = 0; r < R; ++r)
      for (int v = 0; v < NV; ++v) acc[r][v] = load<V>(c + r * ldc + v * L);
  }
  for (int64_t p = 0; p < kc; ++p) {
    V bv[NV];
    for (int v = 0; v < NV; ++v) bv[v] = load<V>(b + p * P + v * L);
    for (int r = 0; r < R; ++r) {
      const float s = a[r * lda + p];
      for (int v = 0; v < NV; ++v) acc[r][v] += s * bv[v];
    }
  }
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < NV; ++v) store<V>(c + r * ldc + v * L, acc[r][v]);
}

// One instruction set's kernel for panels of P columns: blocks of up to MR rows, NV vectors of V
// per call, so that a panel takes P / (NV·lanes) calls.
template <typename V, int MR, int NV, int64_t P>
struct Kernel {
  static constexpr int64_t kLanes = static_cast<int64_t>(sizeof(V) / sizeof(float));
  static constexpr int64_t kWidth = NV * kLanes;
  static constexpr int64_t kPanelWidth = P;
  static_assert(P % kWidth == 0);

  // The last rows of a block, fewer than MR: one call of the kernel for exactly that many.
  template <int R>
  [[gnu::always_inline]] static inline void rest(int64_t rows, int64_t kc, const float* a, int64_t lda, const float* b,
                                                 float* c, int64_t ldc, const float* start) {
    if constexpr (R > 0) {
      if (rows == R) micro<V, R, NV, P>(kc, a, lda, b, c, ldc, start);
      else rest<R - 1>(rows, kc, a, lda, b, c, ldc, start);
    }
  }

  // Rows [0, rows) of one panel's block of C (P columns, row stride ldc).
  [[gnu::always_inline]] static inline void panel(int64_t rows, int64_t kc, const float* a, int64_t lda, const float* b,
                                                  float* c, int64_t ldc, const float* start) {
    for (int64_t j = 0; j < P; j += kWidth) {
      const float* s = start ? start + j : nullptr;
      int64_t i = 0;
      for (; i + MR <= rows; i += MR) micro<V, MR, NV, P>(kc, a + i * lda, lda, b + j, c + i * ldc + j, ldc, s);
      rest<MR - 1>(rows - i, kc, a + i * lda, lda, b + j, c + i * ldc + j, ldc, s);
    }
  }
};

// The sums of one tile: rows [0, rows) of A against panels [p0, p1), into C's block (row stride
// ldc, a panel's width of columns per panel), each panel started by its values of `starts`.
struct TileJob {
  int64_t rows;
  const float* a;  // the tile's first row
  int64_t lda, chunks, run, chunkStride;
  const float* panels;  // panel p at panels + p·k·width
  int64_t k;
  const float* starts;  // a panel's width per panel
  int64_t p0, p1;
  float* c;
  int64_t ldc;
  bool accumulate = false;  // C += A · B: the first pass adds to C's values instead of the starts
};

template <typename K>
[[gnu::always_inline]] inline void runTile(const TileJob& t) {
  constexpr int64_t P = K::kPanelWidth;
  bool first = true;
  for (int64_t chunk = 0; chunk < t.chunks; ++chunk) {
    for (int64_t q0 = 0; q0 < t.run; q0 += kDepth) {
      const int64_t kc = std::min(kDepth, t.run - q0);
      const int64_t k0 = chunk * t.run + q0;  // contraction row of the panels
      const float* a = t.a + chunk * t.chunkStride + q0;
      for (int64_t p = t.p0; p < t.p1; ++p) {
        K::panel(t.rows, kc, a, t.lda, t.panels + (p * t.k + k0) * P, t.c + (p - t.p0) * P, t.ldc,
                 first && !t.accumulate ? t.starts + p * P : nullptr);
      }
      first = false;
    }
  }
  if (first && !t.accumulate) {  // an empty contraction: the starts alone
    for (int64_t r = 0; r < t.rows; ++r)
      for (int64_t p = t.p0; p < t.p1; ++p)
        std::copy(t.starts + p * P, t.starts + (p + 1) * P, t.c + r * t.ldc + (p - t.p0) * P);
  }
}

using Floats16 = float __attribute__((vector_size(64)));
using Floats8 = float __attribute__((vector_size(32)));
using Floats4 = float __attribute__((vector_size(16)));

// Wide panels: 6 rows x 4 vectors of accumulators fill 24 of the 32 AVX-512 registers; AVX2 holds
// 6 x 2 of its 16, SSE 4 x 2. Panels of 48 columns: 8 rows x 3 vectors, 6 x 2 and 3 x 4. Narrow
// panels (16 columns): 12 rows x 1 vector, 6 x 2 and 3 x 4.
__attribute__((target("arch=x86-64-v4"))) void tileWide(const TileJob& t) {
  runTile<Kernel<Floats16, 6, 4, kPanelColumns>>(t);
}
__attribute__((target("arch=x86-64-v3"))) void tileAvx2(const TileJob& t) {
  runTile<Kernel<Floats8, 6, 2, kPanelColumns>>(t);
}
void tilePlain(const TileJob& t) { runTile<Kernel<Floats4, 4, 2, kPanelColumns>>(t); }
__attribute__((target("arch=x86-64-v4"))) void tripleWide(const TileJob& t) {
  runTile<Kernel<Floats16, 8, 3, kTriplePanelColumns>>(t);
}
__attribute__((target("arch=x86-64-v3"))) void tripleAvx2(const TileJob& t) {
  runTile<Kernel<Floats8, 6, 2, kTriplePanelColumns>>(t);
}
void triplePlain(const TileJob& t) { runTile<Kernel<Floats4, 3, 4, kTriplePanelColumns>>(t); }
__attribute__((target("arch=x86-64-v4"))) void narrowWide(const TileJob& t) {
  runTile<Kernel<Floats16, 12, 1, kNarrowPanelColumns>>(t);
}
__attribute__((target("arch=x86-64-v3"))) void narrowAvx2(const TileJob& t) {
  runTile<Kernel<Floats8, 6, 2, kNarrowPanelColumns>>(t);
}
void narrowPlain(const TileJob& t) { runTile<Kernel<Floats4, 3, 4, kNarrowPanelColumns>>(t); }

using TileFn = void (*)(const TileJob&);

ProductKernel widestKernel() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("x86-64-v4")) return ProductKernel::avx512;
  if (__builtin_cpu_supports("x86-64-v3")) return ProductKernel::avx2;
  return ProductKernel::sse2;
}

std::atomic<ProductKernel>& chosenKernel() {
  static std::atomic<ProductKernel> kernel{widestKernel()};
  return kernel;
}

TileFn tileKernel(int64_t panelWidth = kPanelColumns) {
  const bool narrow = panelWidth == kNarrowPanelColumns, triple = panelWidth == kTriplePanelColumns;
  switch (chosenKernel().load(std::memory_order_relaxed)) {
    case ProductKernel::avx512:
      return narrow ? narrowWide : triple ? tripleWide : tileWide;
    case ProductKernel::avx2:
      return narrow ? narrowAvx2 : triple ? tripleAvx2 : tileAvx2;
    default:
      return narrow ? narrowPlain : triple ? triplePlain : tilePlain;
  }
}

const DenseFinish kGelu = [] {
  DenseFinish f;
  f.gelu = true;
  return f;
}();

const float* zeroStarts(int64_t panels, std::vector<float>& storage) {
  storage.assign(static_cast<size_t>(panels * kPanel), 0.0f);
  return storage.data();
}

}  // namespace

ProductKernel use_product_kernel(ProductKernel kernel) {
  if (kernel > widestKernel()) kernel = widestKernel();
  return chosenKernel().exchange(kernel);
}

int64_t packed_size(int64_t k, int64_t n) { return ceilDiv(n, kPanel) * k * kPanel; }

void pack_columns(int64_t k, int64_t n, const float* b, int64_t ldb, bool transposed, float* packed) {
  for (int64_t j0 = 0; j0 < n; j0 += kPanel) {
    float* panel = packed + (j0 / kPanel) * k * kPanel;
    const int64_t columns = std::min(kPanel, n - j0);
    for (int64_t p = 0; p < k; ++p) {
      float* row = panel + p * kPanel;
      for (int64_t j = 0; j < columns; ++j) row[j] = transposed ? b[(j0 + j) * ldb + p] : b[p * ldb + j0 + j];
      std::fill(row + columns, row + kPanel, 0.0f);
    }
  }
}

void packed_product(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* packed, float* c,
                    int64_t ldc) {
  if (m <= 0 || n <= 0) return;
  const int64_t panels = ceilDiv(n, kPanel);
  std::vector<float> zeros;
  const float* starts = zeroStarts(panels, zeros);
  const TileFn kernel = tileKernel();
  const int64_t full = n / kPanel;
  if (full > 0) kernel(TileJob{m, a, lda, 1, k, 0, packed, k, starts, 0, full, c, ldc});
  if (full < panels) {
    // The last, partial panel through a block of its own.
    std::vector<float> block(static_cast<size_t>(m * kPanel));
    kernel(TileJob{m, a, lda, 1, k, 0, packed, k, starts, full, panels, block.data(), kPanel});
    for (int64_t i = 0; i < m; ++i)
      std::copy(block.data() + i * kPanel, block.data() + i * kPanel + (n - full * kPanel),
                c + i * ldc + full * kPanel);
  }
}

void PackedWeight::Free::operator()(float* p) const {
  if (lifetime == Lifetime::lasting) {
    release_lasting(p);
  } else {
    std::free(p);
  }
}

PackedWeight::PackedWeight(const float* w, int64_t n, int64_t k, int64_t ldw, bool gated, int64_t panelWidth,
                           Lifetime lifetime)
    : PackedWeight(w, n, k, ldw, 1, gated, panelWidth, lifetime) {}

PackedWeight PackedWeight::of_columns(const float* b, int64_t k, int64_t n, int64_t ldb, int64_t panelWidth,
                                      Lifetime lifetime) {
  return PackedWeight(b, n, k, 1, ldb, false, panelWidth, lifetime);
}

// W's element (j, q) at w[j·stride + q·step].
PackedWeight::PackedWeight(const float* w, int64_t n, int64_t k, int64_t stride, int64_t step, bool gated,
                           int64_t panelWidth, Lifetime lifetime)
    : n_(n), k_(k), gated_(gated), width_(panelWidth), data_(nullptr, Free{lifetime}) {
  if (n < 0 || k < 0 || (gated && n % 2 != 0)) throw std::invalid_argument("packed weight: invalid shape");
  if (panelWidth != kPanelColumns &&
      ((panelWidth != kNarrowPanelColumns && panelWidth != kTriplePanelColumns) || gated))
    throw std::invalid_argument("packed weight: panels are 64 columns wide, or 48 or 16 for a weight without gate");
  panels_ = gated ? ceilDiv(n / 2, width_ / 2) : ceilDiv(n, width_);
  const size_t bytes = static_cast<size_t>(std::max<int64_t>(1, panels_ * k_ * width_)) * sizeof(float);
  if (lifetime == Lifetime::lasting) {
    data_.reset(static_cast<float*>(allocate_lasting(bytes)));
  } else {
    void* p = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
    if (p == nullptr) throw std::bad_alloc();
    data_.reset(static_cast<float*>(p));
  }
  // Panel by panel, k rows of its width: each panel reads its rows of W once.
  parallel_work(panels_, panels_ * k_ * width_, [&](int64_t p0, int64_t p1) {
    int64_t source[kPanelColumns];
    for (int64_t pi = p0; pi < p1; ++pi) {
      for (int64_t c = 0; c < width_; ++c) source[c] = sourceColumn(pi, c);
      float* panel = data_.get() + pi * k_ * width_;
      for (int64_t q = 0; q < k_; ++q) {
        float* row = panel + q * width_;
        for (int64_t c = 0; c < width_; ++c) row[c] = source[c] < 0 ? 0.0f : w[source[c] * stride + q * step];
      }
    }
  });
}

int64_t PackedWeight::preferred_width(int64_t n) {
  // Wide panels hold more accumulators per value read (panels of 48 columns nearly as many);
  // narrow ones pad less. The sums are the same bits at every width.
  if (n <= 0) return kPanelColumns;
  const int64_t wide = ceilDiv(n, kPanelColumns) * kPanelColumns;
  const int64_t triple = ceilDiv(n, kTriplePanelColumns) * kTriplePanelColumns;
  const int64_t width = triple < wide ? kTriplePanelColumns : kPanelColumns;
  return 10 * std::min(wide, triple) > 13 * n ? kNarrowPanelColumns : width;
}

int64_t PackedWeight::panelOutputs(int64_t p) const {
  const int64_t per = gated_ ? width_ / 2 : width_;
  return std::min(per, outputs() - p * per);
}

int64_t PackedWeight::sourceColumn(int64_t p, int64_t c) const {
  if (!gated_) {
    const int64_t j = p * width_ + c;
    return j < n_ ? j : -1;
  }
  const int64_t half = n_ / 2, j = p * (width_ / 2) + c % (width_ / 2);
  if (j >= half) return -1;
  return c < width_ / 2 ? j : half + j;
}

namespace {

void productTiles(int64_t m, const LeftRows& a, const PackedWeight& b, const float* bias, ProductFinish finish,
                  float* c, int64_t ldc, ColumnGroups groups, const DenseFinish* dense, bool accumulate) {
  if ((finish == ProductFinish::glu) != b.gated())
    throw std::invalid_argument("weight product: a gate needs a gated weight and a gated weight its gate");
  if (dense && (finish != ProductFinish::none || groups.width > 0))
    throw std::invalid_argument("weight product: a dense layer's finish goes alone, on columns side by side");
  if (a.chunks * a.run != b.rows())
    throw std::invalid_argument("weight product: contraction does not match the weight");
  if (groups.width < 0) throw std::invalid_argument("weight product: negative column group width");
  const int64_t n = b.columns(), k = b.rows(), panels = b.panels(), outputs = b.outputs();
  const int64_t P = b.panelWidth();
  if (m <= 0 || outputs <= 0) return;
  const bool grouped = groups.width > 0 && groups.width < outputs;
  // Each panel's first term: its columns' bias, zero for padding.
  std::vector<float> starts(static_cast<size_t>(panels * P), 0.0f);
  if (bias) {
    for (int64_t p = 0; p < panels; ++p)
      for (int64_t col = 0; col < P; ++col) {
        const int64_t j = b.sourceColumn(p, col);
        if (j >= 0) starts[static_cast<size_t>(p * P + col)] = bias[j];
      }
  }
  // Tiles of up to 96 rows and 256 columns, smaller until every thread has about four.
  const bool parallel = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k) >= kParallelWork &&
                        !in_parallel_region();
  const int64_t threads = parallel ? compute_threads() : 1;
  int64_t rowsPerTile = 96, panelsPerTile = std::min<int64_t>(256 / P, panels);
  auto tileCount = [&] { return ceilDiv(m, rowsPerTile) * ceilDiv(panels, panelsPerTile); };
  while (tileCount() < 4 * threads && (rowsPerTile > 24 || panelsPerTile > 1)) {
    if (panelsPerTile > 1 && (rowsPerTile <= 24 || ceilDiv(m, rowsPerTile) >= ceilDiv(panels, panelsPerTile)))
      panelsPerTile = ceilDiv(panelsPerTile, 2);
    else
      rowsPerTile = std::max<int64_t>(24, rowsPerTile / 2 / 6 * 6);
  }
  if (threads > 1) {
    // Every thread the same number of tiles where a few more row tiles (at most a quarter more)
    // make the count a multiple of the threads: the static shares otherwise leave the last thread
    // with a fraction of a share while the others work through a whole one.
    const int64_t rowTiles = ceilDiv(m, rowsPerTile), panelTiles = ceilDiv(panels, panelsPerTile);
    for (int64_t r = rowTiles; r <= rowTiles + rowTiles / 4 && r <= m; ++r) {
      if (ceilDiv(m, ceilDiv(m, r)) * panelTiles % threads == 0) {
        rowsPerTile = ceilDiv(m, r);
        break;
      }
    }
  }
  const int64_t rowTiles = ceilDiv(m, rowsPerTile), panelTiles = ceilDiv(panels, panelsPerTile);
  // A block writes straight into C when all its panels are whole ungated ones and its columns side
  // by side.
  const bool allWhole = !b.gated() && n % P == 0 && !grouped;
  const TileFn kernel = tileKernel(P);
  const int64_t perPanel = b.gated() ? P / 2 : P;  // output columns of a panel
  auto run = [&](int64_t begin, int64_t end) {
    std::vector<float> block(allWhole ? 0 : static_cast<size_t>(rowsPerTile * panelsPerTile * P));
    std::vector<float> row(grouped ? static_cast<size_t>(panelsPerTile * P) : 0);
    for (int64_t tile = begin; tile < end; ++tile) {
      const int64_t i0 = tile / panelTiles * rowsPerTile, p0 = tile % panelTiles * panelsPerTile;
      const int64_t rows = std::min(rowsPerTile, m - i0), p1 = std::min(panels, p0 + panelsPerTile);
      const int64_t j0 = p0 * perPanel;  // the tile's first output column
      float* out = c + i0 * ldc + (grouped ? 0 : j0);
      float* dst = allWhole ? out : block.data();
      const int64_t ldd = allWhole ? ldc : panelsPerTile * P;
      const int64_t columns = std::min(outputs, p1 * perPanel) - j0;  // output columns of the tile
      if (accumulate && !allWhole) {
        for (int64_t r = 0; r < rows; ++r) {
          std::copy(out + r * ldc, out + r * ldc + columns, dst + r * ldd);
          std::fill(dst + r * ldd + columns, dst + (r + 1) * ldd, 0.0f);
        }
      }
      kernel(TileJob{rows, a.data + i0 * a.ld, a.ld, a.chunks, a.run, a.chunkStride, b.panel(0), k, starts.data(), p0,
                     p1, dst, ldd, accumulate});
      if (allWhole) {
        if (finish == ProductFinish::gelu) finish_dense(kGelu, 0, 0, rows, columns, out, ldc);
        if (dense) finish_dense(*dense, i0, j0, rows, columns, out, ldc);
        continue;
      }
      for (int64_t r = 0; r < rows; ++r) {
        float* sums = dst + r * ldd;
        // The row's finished values: in C's row, or (grouped) in `row` until they are spread out
        // (the sums themselves when nothing finishes them).
        float* target = grouped ? (finish == ProductFinish::none ? sums : row.data()) : out + r * ldc;
        if (finish == ProductFinish::glu) {
          for (int64_t p = p0; p < p1; ++p)
            glu_row(sums + (p - p0) * P, sums + (p - p0) * P + P / 2, b.panelOutputs(p),
                    target + (p - p0) * perPanel);
        } else if (target != sums) {
          std::copy(sums, sums + columns, target);
          if (finish == ProductFinish::gelu) finish_dense(kGelu, 0, 0, 1, columns, target, columns);
        }
        if (!grouped) continue;
        // Groups are a few vectors wide: copied in place, not through a call per group.
        for (int64_t j = 0; j < columns;) {
          const int64_t g = j0 + j, len = std::min(groups.width - g % groups.width, columns - j);
          float* to = out + r * ldc + g / groups.width * groups.stride + g % groups.width;
          const float* from = target + j;
          for (int64_t e = 0; e < len; ++e) to[e] = from[e];
          j += len;
        }
      }
      if (dense) finish_dense(*dense, i0, j0, rows, columns, out, ldc);
    }
  };
  const int64_t tiles = rowTiles * panelTiles;
  if (parallel && tiles > 1)
    parallel_tiles(tiles, run);
  else
    run(0, tiles);
}

}  // namespace

void weight_product(int64_t m, const LeftRows& a, const PackedWeight& b, const float* bias, ProductFinish finish,
                    float* c, int64_t ldc, ColumnGroups groups, const DenseFinish* dense) {
  productTiles(m, a, b, bias, finish, c, ldc, groups, dense, false);
}

void weight_product_add(int64_t m, const LeftRows& a, const PackedWeight& b, float* c, int64_t ldc) {
  if (b.gated()) throw std::invalid_argument("weight product: a gated weight needs its gate");
  productTiles(m, a, b, nullptr, ProductFinish::none, c, ldc, {}, nullptr, true);
}

}  // namespace mx::detail
