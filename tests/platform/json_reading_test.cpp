#include "platform/json_reading.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.h"

namespace vora {
namespace {

std::string nested(size_t n) { return std::string(n, '[') + std::string(n, ']'); }

std::string parseErrorText(const std::string& text) {
  try {
    parseJson(text);
  } catch (const nlohmann::json::parse_error& e) {
    return e.what();
  }
  return "";
}

TEST(ParseJson, NestingLimitCountsArraysAndObjectsOutsideStrings) {
  EXPECT_NO_THROW(parseJson(nested(kJsonDepthLimit)));
  EXPECT_NE(parseErrorText(nested(kJsonDepthLimit + 1)).find("nesting deeper than 1000"), std::string::npos);
  // {"a": [ ... ]} is one level more than its array.
  EXPECT_NE(parseErrorText("{\"a\":" + nested(kJsonDepthLimit) + "}").find("nesting"), std::string::npos);
  // Brackets and escaped quotes inside strings are text.
  const std::string inString = "[\"" + std::string(5000, '[') + "\\\"" + std::string(5000, '{') + "\"]";
  EXPECT_EQ(parseJson(inString)[0].get<std::string>().size(), 10001u);
  // Far past the limit it fails fast, without recursion, at the byte where the limit is passed.
  const std::string deep = parseErrorText(std::string(1'000'000, '['));
  EXPECT_NE(deep.find("byte 1001"), std::string::npos) << deep;
}

TEST(ParseJson, ErrorsQuoteAShortValidExcerpt) {
  const std::string longToken = parseErrorText("[\"" + std::string(100'000, 'a') + "\x01\"]");
  EXPECT_LT(longToken.size(), 300u) << longToken;
  EXPECT_NE(longToken.find("…"), std::string::npos);
  const std::string bytes = parseErrorText("{\"a\":\"\xFF\xFE");
  EXPECT_FALSE(bytes.empty());
  EXPECT_EQ(decodeUtf8Lossy(bytes), bytes) << "not valid UTF-8";
  // Short errors are the parser's own.
  EXPECT_NE(parseErrorText("{\"w\":").find("parse error at line 1, column 6"), std::string::npos);
  EXPECT_THROW(parseJson("1e999999"), nlohmann::json::out_of_range);
}

TEST(Excerpt, CutsOnCharacterBoundaries) {
  EXPECT_EQ(excerpt("short"), "short");
  const std::string vi(40, 'a');
  const std::string text = vi + std::string(12, ' ') + "ễễễễ";  // 52 + 12 bytes, then more
  const std::string cut = excerpt(text + "ễễễ");
  EXPECT_EQ(decodeUtf8Lossy(cut), cut);
  EXPECT_EQ(cut.substr(cut.size() - 3), "…");
  EXPECT_LE(cut.size(), kJsonExcerptBytes + 3);
  EXPECT_EQ(jsonExcerpt(nlohmann::json::parse("[1,2]")), "[1,2]");
}

}  // namespace
}  // namespace vora
