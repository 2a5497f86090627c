// The band plans of the multi-band wrappers as plain arithmetic (no arrays), so that a
// configuration can be checked before anything is built.
#pragma once

#include <cstdint>
#include <vector>

namespace demucs {

// Rows [start, limit) of an encoder level's input, with zero rows added before and after, and
// the rows the band's convolution gives.
struct EncoderBand {
  int64_t start = 0;
  int64_t limit = 0;
  int64_t padBefore = 0;
  int64_t padAfter = 0;
  int64_t outputRows = 0;
};

// Rows [start, limit) of a decoder level's input, and the rows the band adds to the joined
// output (after the overlap with the band before and the edge drops).
struct DecoderBand {
  int64_t start = 0;
  int64_t limit = 0;
  int64_t outputRows = 0;
};

// The band plans of an encoder and a decoder level with kernel K and stride S over Fr rows, as
// MultiWrapEnc::bands and MultiWrapDec::bands describe them; also used to check a configuration
// before anything is built. Throw LayerError as those do.
std::vector<EncoderBand> encoderBands(const std::vector<float>& splitRatios, int64_t K, int64_t S, int64_t Fr);
std::vector<DecoderBand> decoderBands(const std::vector<float>& splitRatios, int64_t K, int64_t S, int64_t Fr);

}  // namespace demucs
