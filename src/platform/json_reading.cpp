#include "platform/json_reading.h"

#include "platform/utf8.h"

namespace vora {

namespace {

// Byte offset (1-based, as the parser counts) where the nesting first passes the limit, or 0.
std::size_t depthOverflow(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[': case '{':
        if (++depth > kJsonDepthLimit) return i + 1;
        break;
      case ']': case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return 0;
}

// The parser's text after its "parse error at ...: " lead-in, which parse_error::create adds again.
std::string_view parseErrorDetail(std::string_view what) {
  const std::size_t at = what.find("parse error");
  if (at == std::string_view::npos) return what;
  const std::size_t colon = what.find(": ", at);
  return colon == std::string_view::npos ? what : what.substr(colon + 2);
}

std::string shortened(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return decodeUtf8Lossy(text);
  std::size_t cut = limit;
  // Step back over continuation bytes so that a character is not split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return decodeUtf8Lossy(text.substr(0, cut)) + "…";
}

}  // namespace

std::string excerpt(std::string_view text) { return shortened(text, kJsonExcerptBytes); }

std::string jsonExcerpt(const nlohmann::json& value) {
  return excerpt(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

nlohmann::json parseJson(std::string_view text) {
  if (const std::size_t at = depthOverflow(text)) {
    throw nlohmann::json::parse_error::create(
        101, at, "nesting deeper than " + std::to_string(kJsonDepthLimit) + " levels", nullptr);
  }
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The parser quotes the token it stopped at, which may be long or not UTF-8.
    // The detail holds the parser's words and that token, so it gets room for both.
    const std::string_view detail = parseErrorDetail(e.what());
    const std::string text = shortened(detail, 2 * kJsonExcerptBytes);
    if (text == detail) throw;
    throw nlohmann::json::parse_error::create(e.id, e.byte, text, nullptr);
  } catch (const nlohmann::json::out_of_range& e) {
    // A number beyond double range is quoted whole.
    const std::string_view what = e.what();
    const std::size_t lead = what.find("] ");
    const std::string_view detail = lead == std::string_view::npos ? what : what.substr(lead + 2);
    const std::string text = shortened(detail, 2 * kJsonExcerptBytes);
    if (text == detail) throw;
    throw nlohmann::json::out_of_range::create(e.id, text, nullptr);
  }
}

}  // namespace vora
