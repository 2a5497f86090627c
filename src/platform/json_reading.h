// The project's one way of reading JSON from outside (model configurations, safetensors headers,
// model-package manifests): limits that no real file comes near, and error texts that quote at
// most a short excerpt of the input.
//
// Parsing never recurses on the input's depth: the nesting is measured by one flat scan before
// the parser runs, so a hostile file costs time and memory in proportion to its size only.
// Thread-safe; keeps nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vora {

// Arrays and objects nested deeper than this are refused.
inline constexpr std::size_t kJsonDepthLimit = 1000;
// The largest configuration or manifest file read (a real one is a few kilobytes).
inline constexpr std::size_t kJsonFileLimit = 16u << 20;
// The most bytes of the input (or of a value) that an error text quotes.
inline constexpr std::size_t kJsonExcerptBytes = 64;

// Parses `text` as one JSON value (no comments, no trailing commas; the top level may be any
// value: callers check its kind). Throws nlohmann::json::parse_error: the parser's own error,
// its text cut to a short excerpt and made valid UTF-8; or error 101 for nesting deeper than
// kJsonDepthLimit, at the byte where the limit is passed; nlohmann::json::out_of_range for a
// number beyond double range, its text shortened the same way.
nlohmann::json parseJson(std::string_view text);

// At most kJsonExcerptBytes of `text`, cut on a character boundary, as valid UTF-8, with "…"
// when something was left out. For quoting outside input in error texts.
std::string excerpt(std::string_view text);

// A value as compact JSON text, shortened as excerpt() does.
std::string jsonExcerpt(const nlohmann::json& value);

}  // namespace vora
