// MDX-Net model folders with generated weights, for tests, benchmarks and the demo. No trained
// weights exist here: every weight is drawn from a seeded generator, so a folder is the same
// on every machine for the same shape and seed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "mx/io.h"

namespace vora::test {

// The configuration keys of "mdx_config.json" plus the channel plan of the generated network:
// level i has channels + growth × i channels; TDF parts with a bottleneck go down to
// bins / bottleneckFactor bins (at least 1) and back.
struct MdxShape {
  int64_t dim_f = 8;
  int64_t dim_t = 8;
  int64_t n_fft = 16;
  int64_t hop = 4;
  double overlap = 0.25;
  int64_t n = 1;
  int64_t l = 1;
  int64_t k = 3;
  bool bottleneck = true;
  bool tdf_bias = true;
  int64_t channels = 4;
  int64_t growth = 4;
  int64_t bottleneckFactor = 2;
};

// The tiny shape the end-to-end tests use: chunk 28, two levels.
MdxShape tinyMdxShape();
// The full-size shape of the benchmark and the demo: n_fft 6144, hop 1024, dim_f 2048,
// dim_t 256, 5 levels, 3 convolution layers per TFC part, kernel 3, bottleneck, 32 channels
// growing by 32 per level.
MdxShape fullMdxShape();

nlohmann::json mdxConfigJson(const MdxShape& shape);
// Every weight the network reads, in the file's layout (TDF linear matrices [out, in]), float32.
mx::ArrayMap mdxWeights(const MdxShape& shape, uint64_t seed);
// Multiply-add count of one network pass (two floating-point operations each), for FLOP rates.
double mdxNetworkFlops(const MdxShape& shape);

// Writes "mdx_config.json" and "mdx.safetensors" into dir (created when missing).
void writeMdxFolder(const std::filesystem::path& dir, const MdxShape& shape, uint64_t seed);

// Writes only "mdx_config.json" into dir (created when missing).
void writeMdxConfig(const std::filesystem::path& dir, const MdxShape& shape);

// Writes dir/"mdx.mlpackage": a CoreML package of the network with input "spec" and an output
// named `output`, both declared float32 [1, 4, dim_f, dim_t]; the program returns `body`, a
// TorchScript expression of spec. failures: the manifest's failure rules (null: none).
void writeMdxNetworkPackage(const std::filesystem::path& dir, const MdxShape& shape,
                            const std::string& body,
                            const nlohmann::json& failures = nlohmann::json(),
                            const std::string& output = "out");

}  // namespace vora::test
