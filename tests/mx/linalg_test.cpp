#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "helpers.h"
#include "mx/fused.h"
#include "mx/mx.h"
#include "mx/packed_product.h"
#include "mx/tiles.h"
#include "platform/cpu_count.h"

namespace {

using mxtest::all_close;
using mxtest::random_array;

// numpy matmul semantics written out: 1-d operands promoted and removed, batch axes broadcast.
std::vector<float> naive_matmul(const mx::array& a, const mx::array& b, mx::Shape& out_shape) {
  mx::Shape sa = a.shape(), sb = b.shape();
  if (sa.size() == 1) sa.insert(sa.begin(), 1);
  if (sb.size() == 1) sb.push_back(1);
  const int64_t M = sa[sa.size() - 2], K = sa.back(), N = sb.back();
  mx::Shape ba(sa.begin(), sa.end() - 2), bb(sb.begin(), sb.end() - 2);
  size_t nb = std::max(ba.size(), bb.size());
  while (ba.size() < nb) ba.insert(ba.begin(), 1);
  while (bb.size() < nb) bb.insert(bb.begin(), 1);
  mx::Shape batch(nb);
  for (size_t i = 0; i < nb; ++i) batch[i] = std::max(ba[i], bb[i]);
  auto av = a.to_float_vector(), bv = b.to_float_vector();
  std::vector<float> out;
  std::vector<int64_t> idx(nb, 0);
  for (int64_t p = 0; p < mx::count_of(batch); ++p) {
    int64_t oa = 0, ob = 0;
    for (size_t d = 0; d < nb; ++d) {
      oa = oa * ba[d] + (ba[d] == 1 ? 0 : idx[d]);
      ob = ob * bb[d] + (bb[d] == 1 ? 0 : idx[d]);
    }
    for (int64_t i = 0; i < M; ++i)
      for (int64_t j = 0; j < N; ++j) {
        double s = 0;
        for (int64_t k = 0; k < K; ++k) s += double(av[(oa * M + i) * K + k]) * bv[(ob * K + k) * N + j];
        out.push_back(static_cast<float>(s));
      }
    for (int d = static_cast<int>(nb) - 1; d >= 0; --d) {
      if (++idx[d] < batch[d]) break;
      idx[d] = 0;
    }
  }
  out_shape = batch;
  if (a.ndim() > 1) out_shape.push_back(M);
  if (b.ndim() > 1) out_shape.push_back(N);
  return out;
}

TEST(MatrixProduct, BroadcastBatchesAndVectorOperands) {
  const std::vector<std::pair<mx::Shape, mx::Shape>> cases = {
      {{5, 7}, {7, 3}},
      {{2, 3, 5, 7}, {7, 4}},
      {{3, 1, 5, 7}, {4, 7, 6}},
      {{7}, {2, 7, 3}},
      {{2, 5, 7}, {7}},
      {{7}, {7}},
      {{3, 40, 33}, {3, 33, 41}},        // large enough for the per-batch loop
      {{2, 1, 40, 33}, {3, 33, 41}},     // broadcast through the loop
      {{40, 33}, {2, 33, 41}},           // left operand without batch axes
      {{4, 37, 50}, {50, 45}},           // right operand without batch axes
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(mx::shape_string(cases[i].first) + " x " + mx::shape_string(cases[i].second));
    auto a = random_array(cases[i].first, 100 + i), b = random_array(cases[i].second, 200 + i);
    mx::Shape shape;
    auto want = naive_matmul(a, b, shape);
    auto y = mx::matmul(a, b);
    EXPECT_EQ(y.shape(), shape);
    EXPECT_TRUE(all_close(y, want, 1e-4f, 1e-5f));
    // A transposed right operand (a strided view) gives the same product.
    if (b.ndim() >= 2) {
      auto bt = mx::swapaxes(mx::contiguous(mx::swapaxes(b, -1, -2)), -1, -2);
      EXPECT_TRUE(all_close(mx::matmul(a, bt), want, 1e-4f, 1e-5f));
    }
  }
  auto h = mx::matmul(mx::astype(random_array({3, 40, 33}, 1), mx::float16), mx::astype(random_array({33, 9}, 2), mx::float16));
  EXPECT_EQ(h.dtype(), mx::float16);
  EXPECT_NE(mxtest::error_text([] { mx::matmul(mx::zeros({2, 3, 4}), mx::zeros({3, 4, 5})); }), "");
  EXPECT_NE(mxtest::error_text([] { mx::matmul(mx::zeros({3}), mx::zeros({4})); }), "");
}

// Products large enough to be split into tiles of rows and columns, with partial tiles at the
// edges, operands read in place through row strides and transposes, broadcast batches, an empty
// contraction, and products started from inside a parallel region.
TEST(MatrixProduct, TiledProductsMatchTheNaiveProduct) {
  auto wide = random_array({300, 170}, 7);
  auto rows = mx::slice(wide, {0, 20}, {300, 150});  // row stride 170 over 130 columns
  auto b = random_array({130, 290}, 8);
  auto at = mx::swapaxes(mx::contiguous(mx::swapaxes(rows, 0, 1)), 0, 1);  // column-major storage
  auto every_other = mx::slice(random_array({300, 260}, 9), {0, 0}, {300, 260}, {1, 2});  // no unit stride
  struct Case {
    const char* name;
    mx::array a, b;
  };
  const std::vector<Case> cases = {
      {"row stride", rows, b},
      {"transposed left", at, b},
      {"transposed right", rows, mx::swapaxes(mx::contiguous(mx::swapaxes(b, 0, 1)), 0, 1)},
      {"no unit stride", every_other, b},
      {"broadcast batches", random_array({2, 1, 100, 120}, 10), random_array({3, 120, 90}, 11)},
      {"one row", random_array({1, 3000}, 12), random_array({3000, 700}, 13)},
      {"one column", random_array({900, 2500}, 14), random_array({2500, 1}, 15)},
      {"batch folded into rows", random_array({3, 333, 64}, 16), random_array({64, 257}, 17)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mx::Shape shape;
    auto want = naive_matmul(c.a, c.b, shape);
    auto y = mx::matmul(c.a, c.b);
    EXPECT_EQ(y.shape(), shape);
    EXPECT_TRUE(all_close(y, want, 2e-4f, 1e-5f));
  }

  auto empty = mx::matmul(mx::ones({40, 0}), mx::ones({0, 50}));
  EXPECT_EQ(empty.shape(), (mx::Shape{40, 50}));
  EXPECT_TRUE(all_close(empty, std::vector<float>(2000, 0.0f), 0.0f));

  // Nested inside the backend's parallel loop, each product runs on its own thread.
  mx::Shape shape;
  const auto want = naive_matmul(rows, b, shape);
  std::vector<std::vector<float>> got(8);
  mx::detail::parallel_tiles(8, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) got[static_cast<size_t>(i)] = mx::matmul(rows, b).to_float_vector();
  });
  for (const auto& g : got) EXPECT_TRUE(all_close(g, want, 2e-4f, 1e-5f));
}

TEST(MatrixProduct, PackedProductsMatchTheNaiveProduct) {
  // Every remainder of the six-row blocks, full and partial panels of 64 columns, a row stride
  // past the contraction, a transposed right operand and an empty contraction.
  struct Case {
    int64_t m, n, k, lda;
    bool transposed;
  };
  for (const Case c : {Case{1, 1, 1, 1, false}, Case{5, 64, 17, 20, false}, Case{6, 65, 3, 3, true},
                       Case{7, 130, 40, 41, false}, Case{13, 200, 129, 129, true}, Case{11, 30, 0, 1, false}}) {
    SCOPED_TRACE(std::to_string(c.m) + " x " + std::to_string(c.n) + " x " + std::to_string(c.k));
    const std::vector<float> a = random_array({c.m, c.lda}, 41).to_float_vector();
    const std::vector<float> b = random_array({c.k, c.n}, 42).to_float_vector();
    std::vector<float> stored = b;  // [n, k] when transposed
    if (c.transposed)
      for (int64_t p = 0; p < c.k; ++p)
        for (int64_t j = 0; j < c.n; ++j) stored[j * c.k + p] = b[p * c.n + j];
    std::vector<float> packed(static_cast<size_t>(mx::detail::packed_size(c.k, c.n)), NAN);
    mx::detail::pack_columns(c.k, c.n, stored.data(), c.transposed ? c.k : c.n, c.transposed, packed.data());
    const int64_t ldc = c.n + 3;
    std::vector<float> y(static_cast<size_t>(c.m * ldc), -7.0f);
    mx::detail::packed_product(c.m, c.n, c.k, a.data(), c.lda, packed.data(), y.data(), ldc);
    for (int64_t i = 0; i < c.m; ++i) {
      for (int64_t j = 0; j < c.n; ++j) {
        double want = 0;
        for (int64_t p = 0; p < c.k; ++p) want += double(a[i * c.lda + p]) * b[p * c.n + j];
        ASSERT_NEAR(y[i * ldc + j], want, 1e-5 * (1.0 + double(c.k))) << i << ", " << j;
      }
      for (int64_t j = c.n; j < ldc; ++j) ASSERT_EQ(y[i * ldc + j], -7.0f) << "wrote past the row at " << i;
    }
  }
}

TEST(MatrixProduct, WeightProductsMatchTheNaiveProductWithTheirFinishes) {
  // Row blocks with every remainder, partial panels (and a partial gated panel), two depth blocks,
  // chunked and overlapping left rows, an empty contraction, and products large enough for threads.
  using mx::detail::ProductFinish;
  struct Case {
    int64_t m, n, run, chunks, chunkStride, lda;
    bool bias;
    ProductFinish finish;
    int64_t groupWidth = 0;  // output columns in blocks of this many, each block of rows apart
  };
  const std::vector<Case> cases = {
      {1, 1, 1, 1, 0, 1, false, ProductFinish::none},      {13, 70, 300, 1, 0, 300, true, ProductFinish::none},
      {100, 128, 64, 1, 0, 64, true, ProductFinish::gelu}, {29, 80, 50, 1, 0, 50, true, ProductFinish::glu},
      {40, 200, 20, 3, 37, 11, true, ProductFinish::none}, {17, 64, 24, 2, 8, 8, false, ProductFinish::glu},
      {9, 10, 0, 1, 0, 1, true, ProductFinish::gelu},      {500, 300, 100, 2, 130, 90, true, ProductFinish::gelu},
      {700, 192, 96, 1, 0, 32, true, ProductFinish::glu},   {30, 200, 40, 1, 0, 40, true, ProductFinish::none, 16},
      {50, 96, 30, 1, 0, 30, false, ProductFinish::gelu, 10}, {20, 160, 20, 1, 0, 20, true, ProductFinish::glu, 40}};
  // Each case with wide panels and, without a gate, with panels of 48 and 16 columns, which must
  // give the wide panels' bits.
  std::vector<std::pair<Case, int64_t>> withWidths;
  for (const Case& c : cases) {
    withWidths.push_back({c, mx::detail::kPanelColumns});
    if (c.finish == ProductFinish::glu) continue;
    withWidths.push_back({c, mx::detail::kTriplePanelColumns});
    withWidths.push_back({c, mx::detail::kNarrowPanelColumns});
  }
  // Every kernel this processor can run.
  using mx::detail::ProductKernel;
  const ProductKernel widest = mx::detail::use_product_kernel(ProductKernel::avx512);
  for (const ProductKernel kernel : {ProductKernel::avx512, ProductKernel::avx2, ProductKernel::sse2}) {
    if (kernel > widest) continue;
    mx::detail::use_product_kernel(kernel);
    std::vector<float> widePanels;  // the result of the current case with panels of 64 columns
    for (const auto& [c, panelWidth] : withWidths) {
      const int64_t k = c.run * c.chunks, outputs = c.finish == ProductFinish::glu ? c.n / 2 : c.n;
      SCOPED_TRACE(std::to_string(c.m) + " x " + std::to_string(c.n) + " x " + std::to_string(k) + " kernel " +
                   std::to_string(int(kernel)) + " panels of " + std::to_string(panelWidth));
      const int64_t span = (c.m - 1) * c.lda + (c.chunks - 1) * c.chunkStride + c.run + 1;
      const std::vector<float> a = random_array({span}, 51).to_float_vector();
      const std::vector<float> w = random_array({c.n, std::max<int64_t>(k, 1)}, 52).to_float_vector();
      const std::vector<float> bias = random_array({c.n}, 53).to_float_vector();
      const mx::detail::PackedWeight packed(w.data(), c.n, k, std::max<int64_t>(k, 1), c.finish == ProductFinish::glu,
                                            panelWidth);
      // Grouped, the blocks of columns lie one after the other, each [m, width] with row stride ldc.
      const int64_t width = c.groupWidth > 0 ? c.groupWidth : outputs, ldc = width + 5;
      const int64_t groupStride = c.m * ldc + 3, groups = (outputs + width - 1) / width;
      std::vector<float> y(static_cast<size_t>(groups * groupStride), -7.0f);
      mx::detail::weight_product(c.m, {a.data(), c.lda, c.chunks, c.run, c.chunkStride}, packed,
                                 c.bias ? bias.data() : nullptr, c.finish, y.data(), ldc,
                                 {c.groupWidth, groupStride});
      std::vector<bool> written(y.size(), false);
      for (int64_t i = 0; i < c.m; ++i) {
        auto sum = [&](int64_t j) {
          double acc = c.bias ? bias[j] : 0.0;
          for (int64_t q = 0; q < c.chunks; ++q)
            for (int64_t r = 0; r < c.run; ++r)
              acc += double(a[i * c.lda + q * c.chunkStride + r]) * w[j * std::max<int64_t>(k, 1) + q * c.run + r];
          return acc;
        };
        for (int64_t j = 0; j < outputs; ++j) {
          double want = sum(j);
          if (c.finish == ProductFinish::gelu) want = 0.5 * want * (1.0 + std::erf(want / std::sqrt(2.0)));
          if (c.finish == ProductFinish::glu) want = want / (1.0 + std::exp(-sum(j + outputs)));
          const size_t at = static_cast<size_t>(j / width * groupStride + i * ldc + j % width);
          ASSERT_NEAR(y[at], want, 2e-5 * (1.0 + double(k))) << i << ", " << j;
          written[at] = true;
        }
      }
      for (size_t e = 0; e < y.size(); ++e) {
        if (!written[e]) {
          ASSERT_EQ(y[e], -7.0f) << "wrote outside the result at " << e;
        }
      }
      if (panelWidth == mx::detail::kPanelColumns) {
        widePanels = y;
      } else {
        ASSERT_EQ(std::memcmp(y.data(), widePanels.data(), y.size() * sizeof(float)), 0)
            << "not the bits of the wide panels";
      }
    }
  }
  mx::detail::use_product_kernel(widest);
  const float one[2] = {1.0f, 1.0f};
  float out[2];
  EXPECT_THROW(mx::detail::weight_product(1, {one, 1, 1, 1, 0}, mx::detail::PackedWeight(one, 2, 1, 1, false), nullptr,
                                          ProductFinish::glu, out, 1),
               std::invalid_argument);
}

TEST(MatrixProduct, ARowOfAWeightProductHasTheSameBitsHoweverTheRowsAreTiled) {
  // The tiles follow the number of rows and of threads; a row's sums must not. Products over
  // parts of the rows (one row, a few on the calling thread alone, many on the threads) give the
  // bits of the whole product's rows.
  using mx::detail::ProductFinish;
  const int64_t m = 1379, n = 384, k = 96;
  const std::vector<float> a = random_array({m, k}, 71).to_float_vector();
  const std::vector<float> w = random_array({n, k}, 72).to_float_vector();
  const std::vector<float> bias = random_array({n}, 73).to_float_vector();
  const mx::detail::PackedWeight packed(w.data(), n, k, k, false);
  auto product = [&](int64_t r0, int64_t rows) {
    std::vector<float> y(static_cast<size_t>(rows * n));
    mx::detail::weight_product(rows, {a.data() + r0 * k, k, 1, k, 0}, packed, bias.data(), ProductFinish::gelu,
                               y.data(), n);
    return y;
  };
  const std::vector<float> whole = product(0, m);
  for (const auto& [r0, rows] : std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {5, 17}, {100, 601}, {700, 679}}) {
    const std::vector<float> part = product(r0, rows);
    EXPECT_EQ(std::memcmp(part.data(), whole.data() + r0 * n, part.size() * sizeof(float)), 0)
        << rows << " rows from row " << r0;
  }
}

TEST(MatrixProduct, WeightProductFinishesRoundAsTheElementWiseKernels) {
  // The finishes of the product give the bits of its plain result followed by fast::gelu or
  // fast::glu; the gate's halves come from one gated panel, the plain result from two.
  using mx::detail::ProductFinish;
  const int64_t m = 50, n = 96, k = 40;
  const std::vector<float> a = random_array({m, k}, 61).to_float_vector();
  const std::vector<float> w = random_array({n, k}, 62).to_float_vector(),
                           bias = random_array({n}, 63).to_float_vector();
  auto run = [&](bool gated, ProductFinish finish) {
    const mx::detail::PackedWeight packed(w.data(), n, k, k, gated);
    std::vector<float> y(static_cast<size_t>(m * packed.outputs()));
    mx::detail::weight_product(m, {a.data(), k, 1, k, 0}, packed, bias.data(), finish, y.data(), packed.outputs());
    return mx::array(y, {m, packed.outputs()});
  };
  const mx::array plain = run(false, ProductFinish::none);
  EXPECT_EQ(run(false, ProductFinish::gelu).to_float_vector(), mx::fast::gelu(plain).to_float_vector());
  EXPECT_EQ(run(true, ProductFinish::glu).to_float_vector(), mx::fast::glu(plain, -1).to_float_vector());
}

TEST(ParallelTeam, MembersMeetAtEveryBarrier) {
  // Each step reads what every member wrote in the step before: any member running ahead of a
  // barrier reads a stale value and the sums go wrong.
  constexpr int64_t kSteps = 200;
  std::vector<int64_t> values(64, 0), next(64, 0);
  int64_t teamSize = 0;
  mx::detail::parallel_team(5, [&](int64_t rank, int64_t size, mx::detail::TeamBarrier& barrier) {
    if (rank == 0) teamSize = size;
    for (int64_t t = 0; t < kSteps; ++t) {
      int64_t sum = 0;
      for (int64_t r = 0; r < size; ++r) sum += (t % 2 ? next : values)[static_cast<size_t>(r)];
      (t % 2 ? values : next)[static_cast<size_t>(rank)] = sum % 1000003 + rank;
      ASSERT_TRUE(barrier.wait());
    }
  });
  ASSERT_GE(teamSize, 1);
  EXPECT_LE(teamSize, std::min<int64_t>(5, mx::detail::compute_threads()));
  std::vector<int64_t> want(64, 0), wantNext(64, 0);
  for (int64_t t = 0; t < kSteps; ++t) {
    int64_t sum = 0;
    for (int64_t r = 0; r < teamSize; ++r) sum += (t % 2 ? wantNext : want)[static_cast<size_t>(r)];
    for (int64_t r = 0; r < teamSize; ++r) (t % 2 ? want : wantNext)[static_cast<size_t>(r)] = sum % 1000003 + r;
  }
  EXPECT_EQ(values, want);

  // Inside a parallel region the team is the calling thread alone.
  std::vector<int64_t> sizes(4, 0);
  mx::detail::parallel_tiles(4, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i)
      mx::detail::parallel_team(4, [&](int64_t, int64_t size, mx::detail::TeamBarrier&) { sizes[size_t(i)] = size; });
  });
  EXPECT_EQ(sizes, std::vector<int64_t>(4, 1));
}

TEST(ParallelTeam, AFailingMemberFreesTheOthersAndItsErrorReachesTheCaller) {
  std::atomic<int64_t> stopped{0};
  int64_t teamSize = 0;
  EXPECT_THROW(mx::detail::parallel_team(4,
                                         [&](int64_t rank, int64_t size, mx::detail::TeamBarrier& barrier) {
                                           if (rank == 0) teamSize = size;
                                           for (int t = 0; t < 1000; ++t) {
                                             if (rank == size - 1 && t == 3) throw std::runtime_error("member failed");
                                             if (!barrier.wait()) break;
                                           }
                                           stopped.fetch_add(1);
                                         }),
               std::runtime_error);
  EXPECT_EQ(stopped.load(), teamSize - 1);
}

TEST(ParallelClaims, EveryTaskRunsOnceAndNestedCallsStayOnTheCallingThread) {
  constexpr int64_t kTasks = 997;
  std::vector<std::atomic<int>> runs(kTasks);
  std::atomic<int64_t> bodies{0};
  mx::detail::parallel_claims(kTasks, [&](const std::function<bool(int64_t&)>& claim) {
    bodies.fetch_add(1);
    for (int64_t t; claim(t);) {
      ASSERT_GE(t, 0);
      ASSERT_LT(t, kTasks);
      runs[static_cast<size_t>(t)].fetch_add(1);
    }
    int64_t after = -1;
    EXPECT_FALSE(claim(after));  // once exhausted, claims keep failing
  });
  for (int64_t t = 0; t < kTasks; ++t) ASSERT_EQ(runs[static_cast<size_t>(t)].load(), 1) << "task " << t;
  EXPECT_GE(bodies.load(), 1);
  EXPECT_LE(bodies.load(), mx::detail::compute_threads());

  // Fewer tasks than threads: no body beyond one per task; none at all for no task.
  bodies = 0;
  mx::detail::parallel_claims(2, [&](const std::function<bool(int64_t&)>&) { bodies.fetch_add(1); });
  EXPECT_LE(bodies.load(), 2);
  bodies = 0;
  mx::detail::parallel_claims(0, [&](const std::function<bool(int64_t&)>&) { bodies.fetch_add(1); });
  EXPECT_EQ(bodies.load(), 0);

  // Inside a parallel region one body on the calling thread takes every task.
  std::vector<int64_t> nested(4, 0), claimed(4, 0);
  mx::detail::parallel_tiles(4, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i)
      mx::detail::parallel_claims(50, [&](const std::function<bool(int64_t&)>& claim) {
        ++nested[size_t(i)];
        for (int64_t t; claim(t);) ++claimed[size_t(i)];
      });
  });
  EXPECT_EQ(nested, std::vector<int64_t>(4, 1));
  EXPECT_EQ(claimed, std::vector<int64_t>(4, 50));
}

TEST(ParallelClaims, AnErrorOfABodyReachesTheCaller) {
  EXPECT_THROW(mx::detail::parallel_claims(64,
                                           [&](const std::function<bool(int64_t&)>& claim) {
                                             for (int64_t t; claim(t);)
                                               if (t == 40) throw std::runtime_error("task failed");
                                           }),
               std::runtime_error);
}

TEST(MatrixProduct, ComputesAfterTheCallingThreadReleasedOrPreparedItsComputeThreads) {
  // Tiled on the pool, before and after a release, on this thread and on threads that never
  // computed before, one of which prepared its compute threads first.
  const mx::array a = mxtest::random_array({300, 200}, 31), b = mxtest::random_array({200, 260}, 32);
  const std::vector<float> before = mx::matmul(a, b).to_float_vector();
  mx::release_compute_threads();
  EXPECT_EQ(mx::matmul(a, b).to_float_vector(), before);
  mx::release_compute_threads();
  std::vector<float> elsewhere;
  std::thread([&] { elsewhere = mx::matmul(a, b).to_float_vector(); }).join();
  EXPECT_EQ(elsewhere, before);
  EXPECT_EQ(mx::matmul(a, b).to_float_vector(), before);
  int64_t threads = 0;
  std::vector<float> prepared;
  std::thread([&] {
    mx::prepare_compute_threads();
    threads = mx::detail::compute_threads();
    prepared = mx::matmul(a, b).to_float_vector();
  }).join();
  EXPECT_EQ(prepared, before);
  EXPECT_EQ(threads, vora::usableCpuCount());
}

TEST(MatrixProduct, EinsumFormsOfTheEngine) {
  const int64_t B = 2, H = 3, F = 4, T = 5, S = 6;
  auto fts = random_array({F, T, S}, 1), bhfs = random_array({B, H, F, S}, 2), bhts = random_array({B, H, T, S}, 3);
  auto a = fts.to_float_vector(), x = bhfs.to_float_vector(), y = bhts.to_float_vector();
  std::vector<float> want1, want2;
  for (int64_t b = 0; b < B; ++b)
    for (int64_t h = 0; h < H; ++h)
      for (int64_t t = 0; t < T; ++t)
        for (int64_t s = 0; s < S; ++s) {
          double acc = 0;
          for (int64_t f = 0; f < F; ++f) acc += double(a[(f * T + t) * S + s]) * x[((b * H + h) * F + f) * S + s];
          want1.push_back(static_cast<float>(acc));
        }
  for (int64_t b = 0; b < B; ++b)
    for (int64_t h = 0; h < H; ++h)
      for (int64_t f = 0; f < F; ++f)
        for (int64_t s = 0; s < S; ++s) {
          double acc = 0;
          for (int64_t t = 0; t < T; ++t) acc += double(y[((b * H + h) * T + t) * S + s]) * a[(f * T + t) * S + s];
          want2.push_back(static_cast<float>(acc));
        }
  auto r1 = mx::einsum("fts,bhfs->bhts", {fts, bhfs});
  EXPECT_EQ(r1.shape(), (mx::Shape{B, H, T, S}));
  EXPECT_TRUE(all_close(r1, want1, 1e-5f, 1e-5f));
  auto r2 = mx::einsum("bhts,fts->bhfs", {bhts, fts});
  EXPECT_EQ(r2.shape(), (mx::Shape{B, H, F, S}));
  EXPECT_TRUE(all_close(r2, want2, 1e-5f, 1e-5f));
  // Plain products, a summed-out letter and a form for the general routine.
  auto m = random_array({4, 3}, 4), n = random_array({3, 5}, 5);
  EXPECT_TRUE(mxtest::arrays_close(mx::einsum("ij,jk->ik", {m, n}), mx::matmul(m, n), 1e-5f));
  EXPECT_TRUE(mxtest::arrays_close(mx::einsum("ij,jk->ki", {m, n}), mx::transpose(mx::matmul(m, n)), 1e-5f));
  EXPECT_TRUE(mxtest::arrays_close(mx::einsum("ij,jk->i", {m, n}), mx::sum(mx::matmul(m, n), 1), 1e-5f));
  auto sq = random_array({3, 3}, 6);
  auto v = sq.to_float_vector();
  EXPECT_TRUE(all_close(mx::einsum("ii->i", {sq}), {v[0], v[4], v[8]}, 0));
  EXPECT_NE(mxtest::error_text([&] { mx::einsum("ijk,jk->ik", {m, n}); }), "");
}

TEST(MatrixProduct, Outer) {
  EXPECT_TRUE(all_close(mx::outer(mx::array({1, 2}), mx::array({3, 4, 5})), {3, 4, 5, 6, 8, 10}, 0));
}

}  // namespace
