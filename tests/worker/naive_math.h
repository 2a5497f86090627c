// Plain double-precision references for the worker's model tests: matrices as row-major
// vectors, written straight from the definitions.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mx/mx.h"

namespace naive {

using Vec = std::vector<double>;

// Row-major [rows, cols] matrix.
struct Mat {
  int64_t rows = 0, cols = 0;
  Vec v;
  Mat() = default;
  Mat(int64_t r, int64_t c) : rows(r), cols(c), v(static_cast<size_t>(r * c), 0.0) {}
  double& at(int64_t r, int64_t c) { return v[static_cast<size_t>(r * cols + c)]; }
  double at(int64_t r, int64_t c) const { return v[static_cast<size_t>(r * cols + c)]; }
};

inline Mat fromArray(const mx::array& a, int64_t rows, int64_t cols) {
  std::vector<float> f = a.to_float_vector();
  Mat m(rows, cols);
  for (size_t i = 0; i < f.size(); ++i) m.v[i] = f[i];
  return m;
}

inline Vec vecOf(const mx::array& a) {
  std::vector<float> f = a.to_float_vector();
  return Vec(f.begin(), f.end());
}

// x [n, in] times the stored linear weight W [out, in] transposed, plus b [out] (may be empty).
inline Mat linear(const Mat& x, const Mat& W, const Vec& b) {
  Mat y(x.rows, W.rows);
  for (int64_t r = 0; r < x.rows; ++r)
    for (int64_t o = 0; o < W.rows; ++o) {
      double s = b.empty() ? 0.0 : b[static_cast<size_t>(o)];
      for (int64_t i = 0; i < x.cols; ++i) s += x.at(r, i) * W.at(o, i);
      y.at(r, o) = s;
    }
  return y;
}

// x [n, in] times W stored as [in, out], plus b.
inline Mat matmulStored(const Mat& x, const Mat& W, const Vec& b) {
  Mat y(x.rows, W.cols);
  for (int64_t r = 0; r < x.rows; ++r)
    for (int64_t o = 0; o < W.cols; ++o) {
      double s = b.empty() ? 0.0 : b[static_cast<size_t>(o)];
      for (int64_t i = 0; i < x.cols; ++i) s += x.at(r, i) * W.at(i, o);
      y.at(r, o) = s;
    }
  return y;
}

inline double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }
inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
inline double softplus(double x) { return std::log1p(std::exp(x)); }

// Softmax attention of one head: q [n, d], k [m, d], v [m, dv].
inline Mat attend(const Mat& q, const Mat& k, const Mat& v, double scale) {
  Mat o(q.rows, v.cols);
  for (int64_t i = 0; i < q.rows; ++i) {
    Vec s(static_cast<size_t>(k.rows));
    double mx = -1e300;
    for (int64_t j = 0; j < k.rows; ++j) {
      double d = 0;
      for (int64_t c = 0; c < q.cols; ++c) d += q.at(i, c) * k.at(j, c);
      s[j] = d * scale;
      mx = std::max(mx, s[j]);
    }
    double z = 0;
    for (double& e : s) z += (e = std::exp(e - mx));
    for (int64_t j = 0; j < k.rows; ++j)
      for (int64_t c = 0; c < v.cols; ++c) o.at(i, c) += s[j] / z * v.at(j, c);
  }
  return o;
}

// Layer norm of each row with population variance.
inline Mat layerNorm(const Mat& x, const Vec& w, const Vec& b, double eps) {
  Mat y(x.rows, x.cols);
  for (int64_t r = 0; r < x.rows; ++r) {
    double m = 0, var = 0;
    for (int64_t c = 0; c < x.cols; ++c) m += x.at(r, c);
    m /= x.cols;
    for (int64_t c = 0; c < x.cols; ++c) var += (x.at(r, c) - m) * (x.at(r, c) - m);
    var /= x.cols;
    for (int64_t c = 0; c < x.cols; ++c)
      y.at(r, c) = (x.at(r, c) - m) / std::sqrt(var + eps) * w[c] + b[c];
  }
  return y;
}

// Largest absolute difference between two equally long sequences.
template <typename A, typename B>
double maxAbsDiff(const A& a, const B& b) {
  double m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(double(a[i]) - double(b[i])));
  return m;
}

}  // namespace naive
