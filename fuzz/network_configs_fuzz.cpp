// The three engine network configurations read from one JSON value, then their limits and the
// level plans that the graphs are built from.
#include <cstdint>
#include <exception>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "demucs/api/demucs_error.h"
#include "demucs/networks/demucs_config.h"
#include "demucs/networks/hdemucs_config.h"
#include "demucs/networks/htdemucs_config.h"
#include "demucs/networks/htdemucs_levels.h"
#include "fuzz_support.h"
#include "platform/json_reading.h"

namespace {

using namespace demucs;
using vora::fuzz::require;

// Held as int64_t, so the 64-bit widths and lengths below are compared with it before any
// narrowing could hide an overflow.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// Runs `check`; true when it accepts, false when it refuses with the engine's backend error.
// Anything else thrown breaks the contract.
template <typename Check>
bool accepted(Check&& check, const char* what) {
  try {
    check();
    return true;
  } catch (const DemucsError& e) {
    // The type alone is not enough: a DemucsError of another case, such as invalidParameter, also
    // breaks the contract, and so does a refusal without a message.
    require(e.errorCase() == DemucsError::Case::unsupportedModelBackend, what);
    require(!e.text().empty(), what);
    return false;
  } catch (...) {
    require(false, what);
    return false;
  }
}

// The value can be any JSON, such as null, a number or an array. Reading must cope with all of
// them, which leaves refusal to checkLimits.
void hybridTransformer(const nlohmann::json& config) {
  HTDemucsRuntimeConfig c;
  try {
    c = HTDemucsRuntimeConfig::fromJSON(config);
  } catch (...) {
    require(false, "HTDemucsRuntimeConfig::fromJSON never throws");
  }
  // A refusal is a normal outcome and ends this check; everything below may assume a configuration
  // within the limits.
  if (!accepted([&] { c.checkLimits(); }, "HTDemucs checkLimits refuses only with unsupportedModelBackend")) return;
  // An accepted configuration must give a level plan without a further refusal.
  std::vector<HTDemucsLevel> levels;
  // Here a refusal is itself the failure: accepted returns false for it, and the outer require
  // turns that into a finding. The lambda fills levels by reference.
  require(accepted([&] { levels = htdemucsLevels(c); }, "htdemucsLevels throws only DemucsError"),
          "htdemucsLevels accepts what checkLimits accepted");
  require(static_cast<int64_t>(levels.size()) == c.depth, "one HTDemucs level per depth");
  for (const HTDemucsLevel& L : levels) {
    require(L.kernel >= 1 && L.stride >= 1, "HTDemucs level kernels and strides are positive");
    require(L.choutZ >= 1 && L.choutZ <= kInt32Max, "HTDemucs level widths fit 32 bits");
  }
  const int64_t width = c.transformerWidth();
  // The remainder by tHeads relies on checkLimits having refused zero heads. For example, a width
  // of 384 with 8 heads passes, while 390 fails because 390 % 4 is 2.
  require(width >= 1 && width <= kInt32Max && width % 4 == 0 && width % c.tHeads == 0,
          "the transformer width is usable");
  if (c.useTrainSegment) {
    const int64_t length = c.trainLength();
    // The product is positive; truncated, a product below 1 gives 0 (no padding).
    require(length >= 0 && length <= kInt32Max, "the training length is below 2^31");
  }
}

void hybrid(const nlohmann::json& config) {
  HDemucsRuntimeConfig c;
  try {
    c = HDemucsRuntimeConfig::fromJSON(config);
  } catch (...) {
    require(false, "HDemucsRuntimeConfig::fromJSON never throws");
  }
  if (!accepted([&] { c.checkLimits(); }, "HDemucs checkLimits refuses only with unsupportedModelBackend")) return;
  std::vector<HDemucsLevel> levels;
  require(accepted([&] { levels = hdemucsLevels(c); }, "hdemucsLevels throws only DemucsError"),
          "hdemucsLevels accepts what checkLimits accepted");
  require(static_cast<int64_t>(levels.size()) == c.depth, "one HDemucs level per depth");
  for (const HDemucsLevel& L : levels) {
    require(L.kernel >= 1 && L.stride >= 1, "HDemucs level kernels and strides are positive");
    require(L.choutZ >= 1 && L.choutZ <= kInt32Max, "HDemucs level widths fit 32 bits");
  }
}

void timeDomain(const nlohmann::json& config) {
  DemucsRuntimeConfig c;
  try {
    c = DemucsRuntimeConfig::fromJSON(config);
  } catch (...) {
    require(false, "DemucsRuntimeConfig::fromJSON never throws");
  }
  // layerWidths is asked before the limits too: it has its own refusal.
  accepted([&] { c.layerWidths(); }, "layerWidths refuses only with unsupportedModelBackend");
  if (!accepted([&] { c.checkLimits(); }, "Demucs checkLimits refuses only with unsupportedModelBackend")) return;
  std::vector<int64_t> widths;
  require(accepted([&] { widths = c.layerWidths(); }, "layerWidths throws only DemucsError"),
          "layerWidths accepts what checkLimits accepted");
  // With a depth of 6 there must be seven widths, so the loop below can index up to depth - 1
  // without a bounds check of its own.
  require(static_cast<int64_t>(widths.size()) == c.depth + 1, "a width per layer and one after the last");
  for (int64_t i = 0; i < c.depth; ++i) {
    require(widths[i] >= 1 && widths[i] <= kInt32Max, "Demucs layer widths are positive and fit 32 bits");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json config;
  try {
    // Malformed text gives parse_error, and a number too large for a double, such as 1e999, gives
    // out_of_range. Both mean there is no configuration to test, so the input is dropped.
    config = vora::parseJson(vora::fuzz::text(data, size));
  } catch (const nlohmann::json::parse_error&) {
    return 0;
  } catch (const nlohmann::json::out_of_range&) {
    return 0;
  }
  // All three readers get the same unmodified value. A refusal returns only from its own function,
  // so a configuration that one network rejects still reaches the others.
  hybridTransformer(config);
  hybrid(config);
  timeDomain(config);
  return 0;
}
