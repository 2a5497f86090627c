/*
 * Copies each required key through a ConfigReader into a plain struct. Ranges and relations
 * between values are not checked here; mdxGeometry does that before weights are loaded.
 */
#include "worker/mdx/mdx_config.h"

namespace vora {

MdxConfig decodeMdxConfig(const std::string& text) {
  ConfigReader r("mdx_config.json", text);
  MdxConfig c;
  c.dim_f = r.integer("dim_f");
  c.dim_t = r.integer("dim_t");
  c.n_fft = r.integer("n_fft");
  c.hop = r.integer("hop");
  c.segment_size = r.integer("segment_size");
  c.overlap = r.number("overlap");
  c.g = r.integer("g");
  c.n = r.integer("n");
  c.l = r.integer("l");
  c.k = r.integer("k");
  c.bottleneck = r.flag("bottleneck");
  c.tdf_bias = r.flag("tdf_bias");
  return c;
}

}  // namespace vora
