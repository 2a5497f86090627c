/*
 * Fixes how loosely typed JSON settings become integers, booleans, reals, source lists and a model
 * class. Most tests are tables: a row's text is parsed into a configuration, read with a default,
 * and compared with the expected answer. Later tests cover which object is read, since a "kwargs"
 * object takes the place of the top level, and how a configuration file is loaded. Bad values fall
 * back without an error in the readers, whereas a bad file throws.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "demucs/api/demucs_error.h"
#include "demucs/loading/demucs_model_factory.h"
#include "demucs/loading/model_loader.h"
#include "support/temp_folder.h"

using demucs::DemucsError;
using demucs::DemucsModelFactory;
using demucs::ModelConfig;
using demucs::ModelLoader;

namespace {

// {"k": <valueJson>}, or {} when valueJson is empty (the key is absent).
ModelConfig objectWith(const std::string& valueJson) {
  // The text is pasted in as JSON, so string rows carry their own escaped quotes. An empty
  // valueJson leaves the key out, which is not the same as the row holding an empty JSON string.
  return ModelConfig::parse(valueJson.empty() ? "{}" : "{\"k\": " + valueJson + "}");
}

TEST(ModelConfigReaders, IntegerReaderTakesIntegralValuesAndTruncatesTheRest) {
  struct Case {
    std::string value;
    int64_t expected;
  };
  // No row yields -77 by conversion, so seeing it means the reader fell back.
  const int64_t d = -77;  // the caller's default
  // Numbers are cut toward zero, so -2.999 gives -2. Strings are held to more: one optional sign
  // and then ASCII digits to the end, without spaces. So the number 2.5 gives 2, while the string
  // "1.5" gives the default.
  const std::vector<Case> cases = {
      {"", d},
      {"6", 6},
      {"6.0", 6},
      {"1e2", 100},
      {"-0.0", 0},
      {"true", 1},
      {"false", 0},
      {"2.5", 2},
      {"-2.5", -2},
      {"-2.999", -2},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775808.0", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", d},   // 2^63 as an unsigned integer
      {"9223372036854775808.0", d}, // 2^63 as a real
      {"18446744073709551615", d},
      {"1e30", d},
      {"-1e30", d},
      {"\"6\"", 6},
      {"\"+12\"", 12},
      {"\"-3\"", -3},
      {"\"007\"", 7},
      {"\"9223372036854775807\"", std::numeric_limits<int64_t>::max()},
      {"\"9223372036854775808\"", d},
      {"\" 5\"", d},
      {"\"5 \"", d},
      {"\"\"", d},
      {"\"+\"", d},
      {"\"-\"", d},
      {"\"+-3\"", d},
      {"\"1.5\"", d},
      {"\"1e3\"", d},
      {"\"0x10\"", d},
      {"\"3/4\"", d},
      {"\"\\u0663\"", d},  // a non-ASCII digit
      {"null", d},
      {"[1]", d},
      {"{\"a\": 1}", d},
  };
  // Values outside the 64-bit range give the default and are not clamped. The two ends differ for
  // reals: -2^63 is exact and accepted, but the largest int64_t rounds up to 2^63 as a double, so
  // comparing against that rounded limit with <= would let 2^63 through.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.empty() ? "<absent>" : c.value);
    EXPECT_EQ(ModelLoader::intValue(objectWith(c.value), "k", d), c.expected);
  }
  // Strict JSON text cannot hold these, but configurations built in code can.
  for (double nonFinite : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(nonFinite);
    // Converting an infinity or NaN to an integer is undefined in C++, so the reader has to catch
    // them before the cast.
    EXPECT_EQ(ModelLoader::intValue(ModelConfig{{"k", nonFinite}}, "k", d), d);
    // These are not equal to zero and so count as true. The false default shows that the value was
    // really read.
    EXPECT_TRUE(ModelLoader::boolValue(ModelConfig{{"k", nonFinite}}, "k", false));
  }
}

TEST(ModelConfigReaders, BooleanReaderAnswersFalseForUnknownStringsButDefaultsForOtherKinds) {
  struct Case {
    std::string value;
    bool fallback;
    bool expected;
  };
  // Where a value decides, the default is the opposite of the expected answer, so a fallback
  // cannot pass unnoticed. Absent keys, null, arrays and objects return the default. Numbers are
  // true unless zero, and -0.5 is not cut to 0 first. Strings are true for 1, true and yes in the
  // letter cases listed; others give false even when the default is true, and spaces are not
  // trimmed.
  const std::vector<Case> cases = {
      {"", true, true},           {"", false, false},
      {"true", false, true},      {"false", true, false},
      {"1", false, true},         {"0", true, false},
      {"-0.5", false, true},      {"0.0", true, false},
      {"\"1\"", false, true},     {"\"true\"", false, true},
      {"\"TRUE\"", false, true},  {"\"Yes\"", false, true},
      {"\"yes\"", false, true},
      {"\"no\"", true, false},    {"\"\"", true, false},
      {"\"0\"", true, false},     {"\"false\"", true, false},
      {"\" yes\"", true, false},  {"\"y\"", true, false},
      {"\"2\"", true, false},
      {"null", true, true},       {"null", false, false},
      {"[true]", false, false},   {"[]", true, true},
      {"{}", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.value.empty() ? "<absent>" : c.value) + " default " + (c.fallback ? "true" : "false"));
    EXPECT_EQ(ModelLoader::boolValue(objectWith(c.value), "k", c.fallback), c.expected);
  }
}

TEST(ModelConfigReaders, RealReaderTakesNumbersStringsAndFractions) {
  struct Case {
    std::string value;
    double expected;  // NaN: expect NaN
  };
  const double d = -1.25;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A fraction is split at its slashes and empty pieces are dropped, so "1//2" and "/1/2" both
  // give 0.5, but exactly two numbers must remain. A zero divisor of either sign gives the
  // default, not infinity. Leading white space is refused, although the C library's number parser
  // would skip it, and the text must be used up to its end.
  const std::vector<Case> cases = {
      {"", d},
      {"7.8", 7.8},
      {"7", 7.0},
      {"-3", -3.0},
      {"18446744073709551615", 18446744073709551615.0},
      {"true", 1.0},
      {"false", 0.0},
      {"\"7.8\"", 7.8},
      {"\"1e3\"", 1000.0},
      {"\"-2.5e-1\"", -0.25},
      {"\"+4\"", 4.0},
      {"\".5\"", 0.5},
      {"\"0x10\"", 16.0},
      {"\"inf\"", inf},
      {"\"-Infinity\"", -inf},
      {"\"nan\"", nan},
      {"\"39/5\"", 7.8},
      {"\"3/4\"", 0.75},
      {"\"1//2\"", 0.5},
      {"\"/1/2\"", 0.5},
      {"\"1/2/\"", 0.5},
      {"\"1e1/4\"", 2.5},
      {"\"1/0\"", d},
      {"\"1/-0\"", d},
      {"\"1/2/3\"", d},
      {"\"a/2\"", d},
      {"\"1/ 2\"", d},
      {"\"/\"", d},
      {"\" 5\"", d},
      {"\"5 \"", d},
      {"\"\\n5\"", d},
      {"\"\"", d},
      {"\"1,5\"", d},
      {"\"five\"", d},
      {"null", d},
      {"[7.8]", d},
      {"{}", d},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.empty() ? "<absent>" : c.value);
    const double got = ModelLoader::doubleValue(objectWith(c.value), "k", d);
    // NaN is not equal to itself, so EXPECT_EQ would fail even on the right answer.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else {
      // Exact comparison holds for "39/5" too: 39 and 5 are exact doubles, and their rounded
      // quotient is the double nearest to 7.8.
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(ModelConfigReaders, SourcesNeedAnArrayOfStrings) {
  const std::vector<std::string> defaults = {"drums", "bass", "other", "vocals"};
  struct Case {
    std::string config;
    std::vector<std::string> expected;
  };
  // One element of the wrong type rejects the whole list instead of being skipped. An empty array
  // is a valid answer and stays empty.
  const std::vector<Case> cases = {
      {R"({})", defaults},
      {R"({"sources": ["vocals", "accompaniment"]})", {"vocals", "accompaniment"}},
      {R"({"sources": []})", {}},
      {R"({"sources": ["vocals", 3]})", defaults},
      {R"({"sources": ["vocals", null]})", defaults},
      {R"({"sources": "vocals"})", defaults},
      {R"({"sources": null})", defaults},
      {R"({"Sources": ["vocals"]})", defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(ModelLoader::sources(ModelConfig::parse(c.config)), c.expected);
  }
}

TEST(ModelConfigReaders, ReadersLookOnlyAtTheObjectTheyAreGivenAndMatchKeysExactly) {
  const auto config = ModelConfig::parse(R"({"Depth": 3, "kwargs": {"depth": 4}})");
  // The top level has "Depth" with a capital and "depth" only inside "kwargs". The reader neither
  // ignores case nor searches nested objects, so the default 9 comes back.
  EXPECT_EQ(ModelLoader::intValue(config, "depth", 9), 9);
  EXPECT_EQ(ModelLoader::intValue(ModelLoader::parameterObject(config), "depth", 9), 4);
  // A root that is not an object reads as if the key were absent, without throwing.
  EXPECT_EQ(ModelLoader::intValue(ModelConfig::parse("[1, 2]"), "depth", 9), 9);
  EXPECT_EQ(ModelLoader::sources(ModelConfig::parse("\"x\"")).size(), 4u);
}

TEST(ModelConfigDetection, ParameterObjectAndModelClassFollowKeyPresence) {
  struct Case {
    std::string config;
    std::string expectedClass;
    // Shows which object was read: with depth 3 outside and 2 inside "kwargs", the answer must be
    // 2.
    int64_t expectedDepth;  // "depth" read through the parameter object, default 0
  };
  // Either spelling, nfft or nFFT, together with t_layers selects HTDemucsMLX; without t_layers it
  // selects HDemucsMLX. With neither spelling the answer is DemucsMLX, even if t_layers is there.
  // Presence counts, not value, so null is enough. A "kwargs" object hides the top level
  // completely, even when empty; a "kwargs" of another kind is ignored.
  const std::vector<Case> cases = {
      {R"({"nfft": 4096, "t_layers": 5, "depth": 4})", "HTDemucsMLX", 4},
      {R"({"nFFT": null, "t_layers": null})", "HTDemucsMLX", 0},
      {R"({"nfft": 4096})", "HDemucsMLX", 0},
      {R"({"nFFT": 4096, "depth": 6.0})", "HDemucsMLX", 6},
      {R"({"NFFT": 4096, "t_layers": 5})", "DemucsMLX", 0},
      {R"({"t_layers": 5})", "DemucsMLX", 0},
      {R"({})", "DemucsMLX", 0},
      {R"({"kwargs": {"nFFT": 4096, "t_layers": 5, "depth": 2}})", "HTDemucsMLX", 2},
      {R"({"nfft": 4096, "t_layers": 5, "depth": 3, "kwargs": {"depth": 2}})", "DemucsMLX", 2},
      {R"({"nfft": 4096, "depth": 3, "kwargs": "not an object"})", "HDemucsMLX", 3},
      {R"({"nfft": 4096, "depth": 3, "kwargs": null})", "HDemucsMLX", 3},
      {R"({"nfft": 4096, "depth": 3, "kwargs": [1]})", "HDemucsMLX", 3},
      {R"({"kwargs": {}, "nfft": 1, "depth": 3})", "DemucsMLX", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    const auto config = ModelConfig::parse(c.config);
    EXPECT_EQ(DemucsModelFactory::detectModelClass(config), c.expectedClass);
    EXPECT_EQ(ModelLoader::intValue(ModelLoader::parameterObject(config), "depth", 0), c.expectedDepth);
  }
}

TEST(ModelConfigFile, LoadConfigReadsAStrictTopLevelObjectAndPassesOtherErrorsThrough) {
  vora::test::TempFolder folder;
  // Each write replaces the same file, which loadConfig finds by adding "_config.json" to the name
  // "tiny".
  const auto write = [&](const std::string& text) { vora::test::writeFile(folder / "tiny_config.json", text); };

  write(R"({"sources": ["a"], "kwargs": {"depth": 2}, "segment": "39/5"})");
  const ModelConfig config = ModelLoader::loadConfig(folder.path(), "tiny");
  EXPECT_EQ(ModelLoader::sources(config), std::vector<std::string>{"a"});
  EXPECT_EQ(ModelLoader::doubleValue(config, "segment", 0), 7.8);

  // Valid JSON of the wrong shape gets the library's own error, unlike the malformed texts below.
  write("[1, 2]");
  try {
    ModelLoader::loadConfig(folder.path(), "tiny");
    ADD_FAILURE() << "array accepted";
  } catch (const DemucsError& e) {
    EXPECT_EQ(e.errorCase(), DemucsError::Case::unsupportedModelBackend);
    EXPECT_EQ(e.text(), "Invalid model config JSON");
  }

  // The first three are valid JSON values, yet a bare scalar at the top level must fail as a parse
  // error, while the array above does not. The rest are a trailing comma, a comment, single
  // quotes, a second value, an empty file and NaN.
  for (const char* bad : {"42", "\"text\"", "null", "{\"a\": 1,}", "{\"a\": 1} // note", "{'a': 1}",
                          "{\"a\": 1} {}", "", "{\"a\": NaN}"}) {
    SCOPED_TRACE(bad);
    write(bad);
    EXPECT_THROW(ModelLoader::loadConfig(folder.path(), "tiny"), nlohmann::json::parse_error);
  }
  write("{\"a\": 1e400}");  // beyond double range: the parser's own overflow error
  // The JSON library reports a number overflow as out_of_range, not parse_error, so the common
  // base class is expected here.
  EXPECT_THROW(ModelLoader::loadConfig(folder.path(), "tiny"), nlohmann::json::exception);

  try {
    ModelLoader::loadConfig(folder.path(), "absent");
    ADD_FAILURE() << "missing file accepted";
  } catch (const std::filesystem::filesystem_error& e) {
    // A missing file keeps its system error code and path and is not turned into a DemucsError.
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(e.path1(), folder / "absent_config.json");
  }
}

}  // namespace
