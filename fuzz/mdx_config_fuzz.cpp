// The strict reading of "mdx_config.json", then the limits and tables built from it.
#include <cstdint>

#include "fuzz_support.h"
#include "worker/mdx/mdx_error.h"
#include "worker/mdx/mdx_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vora;
  try {
    const MdxConfig cfg = decodeMdxConfig(std::string(fuzz::text(data, size)));
    const MdxGeometry g = mdxGeometry(cfg);
    fuzz::require(g.stride >= 1 && g.stride <= g.chunk, "chunks cover every sample");
    // The tables, when they are small enough to build here.
    if (g.frames * cfg.n_fft <= (1 << 20) && g.chunk <= (1 << 20)) {
      const auto idx = frameIndexTable(g.frames, cfg.n_fft, cfg.hop, g.chunk);
      for (int32_t i : idx) fuzz::require(i >= 0 && i < g.chunk, "frame indices lie in the chunk");
      inverseEnvelope(periodicHann(cfg.n_fft), g.frames, cfg.hop, g.chunk);
      lowCutMask(cfg.dim_f);
    }
  } catch (const MdxConfigError&) {
  } catch (const MdxError&) {
  }
  return 0;
}
