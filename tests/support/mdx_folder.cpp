/*
 * Generates MDX network weights and configuration from a shape and writes them as model folders.
 * mdxWeights seeds the generator, then walks the network from first convolution through encoder,
 * bottleneck and decoder, with Builder naming, sizing and drawing each tensor. mdxNetworkFlops
 * repeats the same channel and bin plan to estimate cost, so a change to the plan in one must be
 * made in the other.
 */
#include "support/mdx_folder.h"

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "mx/mx.h"
#include "support/coreml_package.h"

namespace vora::test {
namespace {

// Collects the tensors in w while reading sizes from s, which is a reference, so the shape must
// outlive the builder.
struct Builder {
  const MdxShape& s;
  mx::ArrayMap w;

  // With 4 channels and growth 4, levels 0, 1 and 2 have 4, 8 and 12 channels.
  int64_t width(int64_t level) const { return s.channels + s.growth * level; }

  // He-style scale keeps activations of the ReLU network near unit size across layers.
  void weight(const std::string& name, const mx::Shape& shape, int64_t fanIn) {
    // The deviation is sqrt(2 / fanIn): a 3x3 convolution with 4 input channels has fan-in 36 and
    // deviation about 0.24.
    w.emplace(name, mx::random::normal(shape, mx::float32, 0.0f,
                                       static_cast<float>(std::sqrt(2.0 / static_cast<double>(fanIn)))));
  }
  void small(const std::string& name, int64_t c) {
    w.emplace(name, mx::random::normal({c}, mx::float32, 0.0f, 0.05f));
  }
  void norm(const std::string& prefix, int64_t c) {
    w.emplace(prefix + ".scale", mx::random::uniform(0.8f, 1.2f, {c}));
    small(prefix + ".shift", c);
  }
  void block(const std::string& b, int64_t level) {
    const int64_t c = width(level);
    // Each level halves the bins, so 8 bins become 4 at level 1 and 2 at level 2.
    const int64_t bins = s.dim_f >> level;
    for (int64_t j = 0; j < s.l; ++j) {
      const std::string conv = b + ".tfc.conv_" + std::to_string(j);
      weight(conv + ".weight", {c, s.k, s.k, c}, c * s.k * s.k);
      small(conv + ".bias", c);
      norm(b + ".tfc.norm_" + std::to_string(j), c);
    }
    // The lower bound of 1 keeps the matrix from having an empty side when the factor exceeds the
    // bins. Without a bottleneck a single square matrix is used.
    const int64_t inner = s.bottleneck ? std::max<int64_t>(bins / s.bottleneckFactor, 1) : bins;
    weight(b + ".tdf_linear1.weight", {inner, bins}, bins);
    if (s.tdf_bias) small(b + ".tdf_linear1.bias", inner);
    norm(b + ".tdf_norm1", c);
    if (s.bottleneck) {
      weight(b + ".tdf_linear2.weight", {bins, inner}, inner);
      if (s.tdf_bias) small(b + ".tdf_linear2.bias", bins);
      norm(b + ".tdf_norm2", c);
    }
  }
};

}  // namespace

MdxShape tinyMdxShape() {
  MdxShape s;
  s.dim_f = 8;
  s.dim_t = 8;
  s.n_fft = 16;
  s.hop = 4;
  s.n = 2;
  s.l = 1;
  return s;
}

MdxShape fullMdxShape() {
  MdxShape s;
  s.dim_f = 2048;
  s.dim_t = 256;
  s.n_fft = 6144;
  s.hop = 1024;
  s.overlap = 0.25;
  s.n = 5;
  s.l = 3;
  s.k = 3;
  s.bottleneck = true;
  s.tdf_bias = false;
  s.channels = 32;
  s.growth = 32;
  s.bottleneckFactor = 16;
  return s;
}

nlohmann::json mdxConfigJson(const MdxShape& s) {
  // segment_size repeats dim_t, and channels and bottleneckFactor have no key here, so they are
  // not recorded in the configuration.
  return nlohmann::json{{"dim_f", s.dim_f},       {"dim_t", s.dim_t},   {"n_fft", s.n_fft},
                        {"hop", s.hop},           {"segment_size", s.dim_t},
                        {"overlap", s.overlap},   {"g", s.growth},      {"n", s.n},
                        {"l", s.l},               {"k", s.k},           {"bottleneck", s.bottleneck},
                        {"tdf_bias", s.tdf_bias}};
}

mx::ArrayMap mdxWeights(const MdxShape& s, uint64_t seed) {
  // The draws take no seed of their own, so they depend on this call and on their order; adding or
  // moving a tensor changes the values drawn after it.
  mx::random::seed(seed);
  Builder b{s, {}};
  const int64_t c0 = b.width(0);
  b.weight("first_conv.weight", {c0, 1, 1, 4}, 4);
  b.small("first_conv.bias", c0);
  b.norm("first_norm", c0);
  for (int64_t i = 0; i < s.n; ++i) {
    const std::string lv = std::to_string(i);
    b.block("enc_" + lv, i);
    b.weight("ds_" + lv + "_conv.weight", {b.width(i + 1), 2, 2, b.width(i)}, 4 * b.width(i));
    b.small("ds_" + lv + "_conv.bias", b.width(i + 1));
    b.norm("ds_" + lv + "_norm", b.width(i + 1));
  }
  b.block("bottleneck", s.n);
  // Decoder names count upward while levels go down: with n = 2, us_0 goes from 12 to 8 channels
  // and dec_0 is at level 1, then us_1 goes from 8 to 4 and dec_1 is at level 0.
  for (int64_t i = 0; i < s.n; ++i) {
    const std::string lv = std::to_string(i);
    const int64_t in = b.width(s.n - i), out = b.width(s.n - 1 - i);
    b.weight("us_" + lv + "_conv.weight", {out, 2, 2, in}, in);
    b.small("us_" + lv + "_conv.bias", out);
    b.norm("us_" + lv + "_norm", out);
    b.block("dec_" + lv, s.n - 1 - i);
  }
  b.weight("final_conv.weight", {4, 1, 1, c0}, c0);
  b.small("final_conv.bias", 4);
  return b.w;
}

double mdxNetworkFlops(const MdxShape& s) {
  auto width = [&](int64_t level) { return static_cast<double>(s.channels + s.growth * level); };
  auto area = [&](int64_t level) {
    return static_cast<double>(s.dim_t >> level) * static_cast<double>(s.dim_f >> level);
  };
  auto block = [&](int64_t level) {
    const double c = width(level), T = static_cast<double>(s.dim_t >> level);
    const double bins = static_cast<double>(s.dim_f >> level);
    // For the tiny shape at level 0 this is 1 * 64 * 4 * 4 * 9 = 9216.
    double macs = static_cast<double>(s.l) * area(level) * c * c * static_cast<double>(s.k * s.k);
    const double inner = s.bottleneck ? std::max(std::floor(bins / static_cast<double>(s.bottleneckFactor)), 1.0) : bins;
    // Both bottleneck matrices cost bins * inner per frame and channel; the tiny shape at level 0
    // adds 8 * 4 * 8 * 4 * 2 = 2048.
    macs += T * c * bins * inner * (s.bottleneck ? 2.0 : 1.0);
    return macs;
  };
  double macs = area(0) * 4 * width(0) * 2;  // first and final convolutions
  for (int64_t i = 0; i < s.n; ++i) {
    // Counted twice because every level above the bottleneck has an encoder and a decoder block.
    macs += 2 * block(i);
    macs += area(i + 1) * width(i + 1) * width(i) * 4 * 2;  // down and up sampling
  }
  macs += block(s.n);
  return 2 * macs;
}

void writeMdxConfig(const std::filesystem::path& dir, const MdxShape& shape) {
  std::filesystem::create_directories(dir);
  std::ofstream cfg(dir / "mdx_config.json", std::ios::binary);
  cfg << mdxConfigJson(shape).dump(2) << "\n";
  if (!cfg) throw std::runtime_error("cannot write " + (dir / "mdx_config.json").string());
}

void writeMdxFolder(const std::filesystem::path& dir, const MdxShape& shape, uint64_t seed) {
  // Goes first because it creates the directory that the weights are saved into.
  writeMdxConfig(dir, shape);
  mx::save_safetensors((dir / "mdx.safetensors").string(), mdxWeights(shape, seed));
}

void writeMdxNetworkPackage(const std::filesystem::path& dir, const MdxShape& shape,
                            const std::string& body, const nlohmann::json& failures,
                            const std::string& output) {
  writeSimplePackage(dir / "mdx.mlpackage", "spec", output, {1, 4, shape.dim_f, shape.dim_t}, body,
                     failures);
}

}  // namespace vora::test
