// MdxConfig: the configuration of an MDX-Net model folder ("mdx_config.json").
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "worker/config_json.h"

namespace vora {

struct MdxConfig {
  int64_t dim_f = 0;         // bins the network sees
  int64_t dim_t = 0;         // STFT frames per chunk
  int64_t n_fft = 0;         // FFT and window length
  int64_t hop = 0;           // STFT hop
  int64_t segment_size = 0;  // must equal dim_t
  float overlap = 0;         // overlap fraction of consecutive chunks
  int64_t g = 0;             // decoded, unused
  int64_t n = 0;             // U-Net levels
  int64_t l = 0;             // convolution layers per TFC part
  int64_t k = 0;             // TFC kernel size
  bool bottleneck = false;   // two TDF linear layers instead of one
  bool tdf_bias = false;     // TDF linear layers add a bias
};

// A decoding failure: malformed JSON, a missing key, or a value of the wrong kind.
using MdxConfigError = ConfigDecodingError;

// Decodes the JSON text of "mdx_config.json". Every key is required and keeps its kind:
// integer keys take JSON integers only (within signed 64 bits), "overlap" any JSON number that
// fits a 32-bit float, the two flags JSON Booleans only. Unknown keys are ignored.
// Throws MdxConfigError.
MdxConfig decodeMdxConfig(const std::string& json);

}  // namespace vora
