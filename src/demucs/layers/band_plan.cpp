/*
 * Splits the rows of a level into consecutive bands and works out how many rows each band yields.
 * Both plans walk the split ratios in order, add a final band that reaches the last row, and carry
 * the start of the next band forward. Encoder bands overlap in their input so that the strided
 * kernel continues across the border, whereas decoder bands meet exactly and overlap in their
 * output.
 */
#include "demucs/layers/band_plan.h"

#include <cmath>
#include <string>

#include "demucs/layers/layer_error.h"

namespace demucs {

namespace {

// The band's ratio: the split ratios, then 1 for the last band.
float ratioOf(const std::vector<float>& ratios, size_t band) { return band < ratios.size() ? ratios[band] : 1.0f; }

// Nearest integer, halves away from zero (std::round), of a float that holds a row count.
int64_t roundAway(float v, const char* who) {
  const float r = std::round(v);
  // The negated comparison also rejects NaN, and the bound lies below the int64 maximum, so the
  // cast is defined.
  if (!(std::fabs(r) < 9.0e18f)) throw LayerError(std::string(who) + ": band size " + std::to_string(v) + " is unusable");
  return static_cast<int64_t>(r);
}

// The end of a band below ratio 1: round(ratio · Fr) with the product in float32.
int64_t bandEnd(float ratio, int64_t Fr, const char* who) {
  const float product = ratio * static_cast<float>(Fr);
  return roundAway(product, who);
}

std::string bandText(size_t i, int64_t start, int64_t limit) {
  return "band " + std::to_string(i) + " [" + std::to_string(start) + ", " + std::to_string(limit) + ")";
}

}  // namespace

std::vector<EncoderBand> encoderBands(const std::vector<float>& splitRatios, int64_t K, int64_t S, int64_t Fr) {
  const char* me = "MultiWrapEnc";
  std::vector<EncoderBand> out;
  // pad: the zero rows at the outer edges.
  const int64_t pad = K / 4;
  int64_t start = 0;
  for (size_t i = 0; i <= splitRatios.size(); ++i) {
    const float ratio = ratioOf(splitRatios, i);
    const bool first = start == 0;
    int64_t limit = Fr;
    // A stride below 1 skips the division here and is refused by the kernel check further down.
    if (ratio < 1.0f && S >= 1) {
      // The limit is moved so that the band holds a whole number of kernel steps. With K 8, S 4,
      // Fr 512 and ratio 0.25, the target is row 128; with 2 padding rows that makes 31.5 steps,
      // rounded to 32, and the limit becomes 130.
      const int64_t l0 = bandEnd(ratio, Fr, me);
      const int64_t le = l0 - start + (first ? pad : 0);
      const int64_t frames = roundAway(static_cast<float>(le - K) / static_cast<float>(S) + 1.0f, me);
      limit = start + (frames - 1) * S + K - (first ? pad : 0);
    }
    if (start < 0 || limit < start || limit > Fr) {
      throw LayerError(std::string(me) + ": " + bandText(i, start, limit) + " does not fit an input of " +
                       std::to_string(Fr) + " rows");
    }
    EncoderBand b{start, limit, first ? pad : 0, ratio >= 1.0f ? pad : 0, 0};
    const int64_t rows = limit - start + b.padBefore + b.padAfter;
    if (rows < K || K < 1 || S < 1) {
      throw LayerError(std::string(me) + ": " + bandText(i, start, limit) + " has " + std::to_string(rows) +
                       " rows, fewer than the kernel " + std::to_string(K));
    }
    b.outputRows = (rows - K) / S + 1;
    out.push_back(b);
    // The next band starts one stride after this band's last kernel position. In the example above
    // that position is row 122, so the next start is 130 - 8 + 4 = 126.
    start = limit - K + S;
  }
  return out;
}

std::vector<DecoderBand> decoderBands(const std::vector<float>& splitRatios, int64_t K, int64_t S, int64_t Fr) {
  const char* me = "MultiWrapDec";
  std::vector<DecoderBand> out;
  int64_t start = 0;
  for (size_t i = 0; i <= splitRatios.size(); ++i) {
    const float ratio = ratioOf(splitRatios, i);
    const int64_t limit = ratio >= 1.0f ? Fr : bandEnd(ratio, Fr, me);
    if (limit <= start || limit > Fr || K < 1 || S < 1) {
      throw LayerError(std::string(me) + ": " + bandText(i, start, limit) + " does not fit an input of " +
                       std::to_string(Fr) + " rows");
    }
    // The band's transposed convolution gives (rows − 1)·S + K rows.
    int64_t n = (limit - start - 1) * S + K;
    if (!out.empty()) {
      // Both neighbours must have the S shared rows, which are then taken off the later band so
      // that they count once.
      if (n < S || out.back().outputRows < S) {
        throw LayerError(std::string(me) + ": " + bandText(i, start, limit) + " cannot overlap the band before by " +
                         std::to_string(S) + " rows");
      }
      n -= S;
    }
    // The outer edges lose S / 2 rows each, unless that would leave the band empty. With K 8, S 4,
    // Fr 128 and ratio 0.25, the bands give 130 and 382 rows, 512 together.
    if (ratio >= 1.0f && S / 2 < n) n -= S / 2;
    if (start == 0 && S / 2 < n) n -= S / 2;
    out.push_back({start, limit, n});
    start = limit;
  }
  return out;
}

}  // namespace demucs
