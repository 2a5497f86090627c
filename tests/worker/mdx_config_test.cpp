/*
 * Checks that configuration text becomes an MdxConfig and that its numbers become a chunk
 * geometry. Each case edits one JSON baseline, dumps it and passes the text to decodeMdxConfig;
 * the geometry cases feed the result on to mdxGeometry. The two stages reject different things:
 * decoding throws MdxConfigError for missing keys, wrong JSON kinds and unrepresentable numbers,
 * while mdxGeometry must refuse well-formed values that give no usable chunk, such as a hop of 0.
 * The worked sizes depend on the baseline, so changing it means recomputing them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "worker/mdx/mdx_config.h"
#include "worker/mdx/mdx_error.h"
#include "worker/mdx/mdx_tables.h"

namespace vora {
namespace {

using nlohmann::json;

json validConfig() {
  return json{{"dim_f", 1024}, {"dim_t", 256},       {"n_fft", 2048}, {"hop", 512},
              {"segment_size", 256}, {"overlap", 0.25}, {"g", 32},     {"n", 5},
              {"l", 3},        {"k", 3},             {"bottleneck", true}, {"tdf_bias", false}};
}

TEST(MdxConfigDecoding, ReadsEveryFieldAndIgnoresUnknownKeys) {
  json j = validConfig();
  j["extra"] = "ignored";
  // 0.75 has an exact float representation, so the check on c.overlap below can use plain
  // equality.
  j["overlap"] = 0.75;
  MdxConfig c = decodeMdxConfig(j.dump());
  EXPECT_EQ(c.dim_f, 1024);
  EXPECT_EQ(c.dim_t, 256);
  EXPECT_EQ(c.n_fft, 2048);
  EXPECT_EQ(c.hop, 512);
  EXPECT_EQ(c.segment_size, 256);
  EXPECT_EQ(c.overlap, 0.75f);
  EXPECT_EQ(c.g, 32);
  EXPECT_EQ(c.n, 5);
  EXPECT_EQ(c.l, 3);
  EXPECT_EQ(c.k, 3);
  EXPECT_TRUE(c.bottleneck);
  EXPECT_FALSE(c.tdf_bias);
}

TEST(MdxConfigDecoding, OverlapAcceptsAnIntegerLiteral) {
  json j = validConfig();
  // Dumps as 0, not 0.0, so the parser sees an integer. Only overlap gets this latitude; the
  // integer fields refuse 512.0.
  j["overlap"] = 0;
  EXPECT_EQ(decodeMdxConfig(j.dump()).overlap, 0.0f);
}

TEST(MdxConfigDecoding, EveryKeyIsRequired) {
  const json base = validConfig();
  for (const auto& item : base.items()) {
    const std::string key = item.key();
    json j = base;
    j.erase(key);
    try {
      decodeMdxConfig(j.dump());
      ADD_FAILURE() << "accepted a configuration without " << key;
    } catch (const MdxConfigError& e) {
      EXPECT_NE(std::string(e.what()).find("\"" + key + "\""), std::string::npos) << e.what();
    }
    // The erased key comes back holding null: a key that is present but null must fail just like
    // an absent one.
    j[key] = nullptr;
    EXPECT_THROW(decodeMdxConfig(j.dump()), MdxConfigError) << key << " null";
  }
}

TEST(MdxConfigDecoding, KindsAreKeptApart) {
  struct Case {
    const char* key;
    json value;
  };
  // Near misses of each kind: 512.0 is whole but written as a float, 9223372036854775808 is one
  // above the int64 maximum, and 1e39 fits a double but exceeds the largest float, about 3.4e38.
  const std::vector<Case> cases = {
      {"dim_f", 1024.5},    {"dim_t", "256"},        {"n_fft", true},
      {"hop", 512.0},       {"n", json::array()},    {"k", 9223372036854775808ull},
      {"overlap", "0.25"},  {"overlap", false},      {"overlap", 1e39},
      {"bottleneck", 1},    {"tdf_bias", "false"},   {"bottleneck", json::object()},
  };
  for (const Case& c : cases) {
    json j = validConfig();
    j[c.key] = c.value;
    EXPECT_THROW(decodeMdxConfig(j.dump()), MdxConfigError) << c.key << " = " << c.value.dump();
  }
}

TEST(MdxConfigDecoding, RejectsTextThatIsNotAnObject) {
  for (const char* text : {"", "{", "[1, 2]", "42", "null", "{\"dim_f\": 1,}"}) {
    EXPECT_THROW(decodeMdxConfig(text), MdxConfigError) << text;
  }
}

TEST(MdxGeometry, WorkedSizes) {
  // chunk = hop × (segment_size − 1) = 512 × 255 = 130560, nBins = 2048 / 2 + 1 = 1025, and stride
  // = (1 − 0.25) × 130560 = 97920.
  MdxGeometry g = mdxGeometry(decodeMdxConfig(validConfig().dump()));
  EXPECT_EQ(g.chunk, 130560);
  EXPECT_EQ(g.frames, 256);
  EXPECT_EQ(g.nBins, 1025);
  EXPECT_EQ(g.stride, 97920);
}

TEST(MdxGeometry, RejectsLimitsNamingTheValue) {
  struct Case {
    const char* key;
    json value;
    const char* named;  // text the message must contain
  };
  // Apart from n_fft, each row changes one value of the baseline. The 128 is below dim_t 256, and
  // 1026 is one more than the 1025 bins of n_fft 2048.
  const std::vector<Case> cases = {
      {"segment_size", 128, "128"},
      {"n_fft", 0, "n_fft 0"},
      {"n_fft", -4, "n_fft -4"},
      {"hop", 0, "hop 0"},
      {"hop", -512, "hop -512"},
      {"dim_f", 1026, "dim_f 1026"},
      {"dim_f", 0, "dim_f 0"},
      {"overlap", 1.0, "overlap 1"},
      {"overlap", 1.5, "overlap 1.5"},
      {"hop", 8421505, "8421505"},           // 8421505 × 255 passes 2^31 − 1
      {"hop", 4611686018427387904, "4611686018427387904"},  // the product overflows
      {"n_fft", 131072, "độ dài hữu ích -512"},  // chunk − 2 × (n_fft / 2) below 1
  };
  for (const Case& c : cases) {
    json j = validConfig();
    j[c.key] = c.value;
    // Applies to the 131072 row alone. A small dim_f stays well inside the bin count, so the
    // useful length, 130560 − 131072 = −512, is what gets refused.
    if (std::string(c.key) == "n_fft" && c.value.get<int64_t>() > 0) j["dim_f"] = 16;
    try {
      mdxGeometry(decodeMdxConfig(j.dump()));
      ADD_FAILURE() << "accepted " << c.key << " = " << c.value.dump();
    } catch (const MdxError& e) {
      EXPECT_NE(e.description.find(c.named), std::string::npos) << e.description;
    }
  }
}

TEST(MdxGeometry, SmallestWorkingLimitsPass) {
  json j = validConfig();
  j["n_fft"] = 8;
  j["hop"] = 1;
  j["dim_t"] = 10;
  j["segment_size"] = 10;
  j["dim_f"] = 5;  // every bin of n_fft 8
  j["overlap"] = 0.8;
  MdxGeometry g = mdxGeometry(decodeMdxConfig(j.dump()));
  EXPECT_EQ(g.chunk, 9);   // useful length 9 − 8 = 1
  EXPECT_EQ(g.stride, 1);  // (1 − 0.8f) × 9 = 1.8 in float
  j["overlap"] = 0.95;     // 0.45: no stride
  // (1 − 0.95) × 9 = 0.45 truncates to 0, and with a stride of 0 the chunks would never advance.
  EXPECT_THROW(mdxGeometry(decodeMdxConfig(j.dump())), MdxError);
}

}  // namespace
}  // namespace vora
