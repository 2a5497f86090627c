/*
 * Reads a model's JSON configuration and turns its loosely typed values into C++ numbers, flags
 * and name lists. loadConfig reads the file, parses it and accepts only an object at the top
 * level; the typed readers then find a key through lookUp and choose a conversion by the JSON kind
 * stored there. A missing key or unusable value ends in the caller's fallback, in the default
 * source list or, for integralNumber, in nullopt. detectModelClass looks only at which keys exist,
 * in the object that parameterObject selects. The C locale handle and the default source list are
 * built on first use and then shared, unchanged, by later calls.
 */
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "demucs/api/demucs_error.h"
#include "platform/json_reading.h"
#include "platform/regular_file.h"
#include "demucs/loading/demucs_model_factory.h"
#include "demucs/loading/model_loader.h"

namespace demucs {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// 2^63 exactly; every double below it in magnitude truncates into int64_t without overflow.
constexpr double twoTo63 = 9223372036854775808.0;

// The result points into `object`, so it must not outlive it. A key whose value is JSON null is
// still found and gives a non-null pointer; only a missing key or a non-object gives nullptr.
const json* lookUp(const json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<int64_t> truncatedInteger(double value) {
  // The bounds differ because -2^63 fits in int64_t while 2^63 is one too large. Thus 2.9 gives 2
  // and -2.9 gives -2, but 2^63 gives nullopt.
  if (!std::isfinite(value) || value < -twoTo63 || value >= twoTo63) return std::nullopt;
  return static_cast<int64_t>(value);  // truncates toward zero; in range, so defined
}

std::optional<int64_t> decimalInteger(const std::string& text) {
  std::size_t digitsStart = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) digitsStart = 1;
  // Catches both the empty string (0 == 0) and a lone sign (1 == 1), so text[0] below is a real
  // character.
  if (digitsStart == text.size()) return std::nullopt;
  for (std::size_t i = digitsStart; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  // from_chars takes a minus sign but not a plus sign.
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  const char* last = text.data() + text.size();
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  // A number of digits too many for 64 bits ends here: "9223372036854775808" sets an out-of-range
  // error and yields nullopt instead of a clamped value.
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

// One handle serves the whole process and is never freed. Passing it to strtod_l keeps '.' as the
// decimal point whatever locale the program has set.
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

std::optional<double> wholeFloatingPoint(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // strtod skips leading white space by itself, so " 1.5" would pass the whole-text test below
  // unless it is refused here.
  switch (text[0]) {
    case '\0': case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
      return std::nullopt;
    default:
      break;
  }
  char* end = nullptr;
  const double value = strtod_l(text.c_str(), &end, cLocale());
  // Parsing must stop exactly at the end, so "1.5x" is refused. The range error is not consulted:
  // "1e999" comes back as infinity, and the spellings strtod knows, such as "inf" and "nan", count
  // as numbers.
  if (end != text.c_str() + text.size()) return std::nullopt;  // also rejects an embedded NUL
  return value;
}

std::optional<double> fraction(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // `<=` lets `start` equal the size after a trailing slash; that last round finds no slash, adds
  // no piece and leaves the loop.
  while (start <= text.size()) {
    const auto slash = text.find('/', start);
    const auto end = slash == std::string::npos ? text.size() : slash;
    if (end > start) pieces.push_back(text.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Empty pieces were dropped above, so "39/5" and "/39//5/" both give 7.8, while "1/2/3" has
  // three pieces and is refused.
  if (pieces.size() != 2) return std::nullopt;
  const auto numerator = wholeFloatingPoint(pieces[0]);
  const auto denominator = wholeFloatingPoint(pieces[1]);
  if (!numerator || !denominator || *denominator == 0.0) return std::nullopt;
  return *numerator / *denominator;
}

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The whole file; the file system's own error when it cannot be opened or read, or is not a
// regular file of at most kJsonFileLimit bytes (a FIFO would block, a device never end).
std::string readWholeFile(const fs::path& path) {
  try {
    return vora::readRegularFile(path, vora::kJsonFileLimit);
  } catch (const vora::FileReadError& e) {
    // A code of 0 means that no system error lies behind the failure. EINVAL replaces it because
    // an error_code of 0 would read as success.
    const int err = e.code() != 0 ? e.code() : EINVAL;
    throw fs::filesystem_error(e.code() != 0 ? "cannot read model configuration"
                                             : "model configuration is not a regular file of at most " +
                                                   std::to_string(vora::kJsonFileLimit) + " bytes",
                               path, std::error_code(err, std::generic_category()));
  }
}

}  // namespace

ModelConfig ModelLoader::loadConfig(const fs::path& folder, const std::string& modelName) {
  const fs::path path = folder / (modelName + "_config.json");
  const std::string text = readWholeFile(path);
  json config = vora::parseJson(text);  // strict: no comments, no trailing commas
  // The reported position counts from 1: for a text of two spaces and a 7, the search gives 2 and
  // the error says 3.
  if (!config.is_object() && !config.is_array()) {
    // Only containers are JSON texts here; a bare scalar is a syntax error like any other.
    throw json::parse_error::create(101, text.find_first_not_of(" \t\r\n") + 1,
                                    "syntax error while parsing value - the top-level value must "
                                    "be an object or an array",
                                    nullptr);
  }
  // Only an array can still fail here, so well-formed JSON of the wrong shape raises DemucsError
  // while a bare scalar raises the parser's own error type.
  if (!config.is_object()) throw DemucsError::unsupportedModelBackend("Invalid model config JSON");
  return config;
}

// The two levels are not merged: once "kwargs" is an object, a parameter written beside it is not
// seen through the result. Do not pass a temporary, since the returned reference points into the
// argument.
const ModelConfig& ModelLoader::parameterObject(const ModelConfig& config) {
  const json* kwargs = lookUp(config, "kwargs");
  return kwargs != nullptr && kwargs->is_object() ? *kwargs : config;
}

int64_t ModelLoader::intValue(const ModelConfig& object, const std::string& key, int64_t fallback) {
  const json* value = lookUp(object, key);
  if (value == nullptr) return fallback;
  switch (value->type()) {
    case json::value_t::boolean:
      return value->get<bool>() ? 1 : 0;
    // The parser stores non-negative integers as unsigned, so in a parsed file this case meets the
    // negative ones.
    case json::value_t::number_integer:
      return value->get<int64_t>();
    case json::value_t::number_unsigned: {
      const auto u = value->get<uint64_t>();
      // Above INT64_MAX the cast would turn the number negative, so the fallback is returned
      // instead.
      return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : fallback;
    }
    case json::value_t::number_float:
      return truncatedInteger(value->get<double>()).value_or(fallback);
    case json::value_t::string:
      // Text is stricter than a JSON number: 4.7 reads as 4, but "4.7" is not all digits and gives
      // the fallback.
      return decimalInteger(value->get_ref<const std::string&>()).value_or(fallback);
    default:
      return fallback;
  }
}

bool ModelLoader::boolValue(const ModelConfig& object, const std::string& key, bool fallback) {
  const json* value = lookUp(object, key);
  if (value == nullptr) return fallback;
  switch (value->type()) {
    case json::value_t::boolean:
      return value->get<bool>();
    case json::value_t::number_integer:
      return value->get<int64_t>() != 0;
    case json::value_t::number_unsigned:
      return value->get<uint64_t>() != 0;
    case json::value_t::number_float:
      return value->get<double>() != 0.0;
    case json::value_t::string: {
      const std::string lower = lowerAscii(value->get<std::string>());
      // A string never reaches the fallback: "on" is false even when the fallback is true.
      return lower == "1" || lower == "true" || lower == "yes";
    }
    default:
      return fallback;
  }
}

double ModelLoader::doubleValue(const ModelConfig& object, const std::string& key, double fallback) {
  const json* value = lookUp(object, key);
  if (value == nullptr) return fallback;
  switch (value->type()) {
    case json::value_t::boolean:
      return value->get<bool>() ? 1.0 : 0.0;
    case json::value_t::number_integer:
      return static_cast<double>(value->get<int64_t>());
    case json::value_t::number_unsigned:
      return static_cast<double>(value->get<uint64_t>());
    case json::value_t::number_float:
      return value->get<double>();
    case json::value_t::string: {
      const auto& text = value->get_ref<const std::string&>();
      // The plain number goes first; "1/2" fails it because strtod stops at the slash, and
      // fraction then gives 0.5.
      if (auto number = wholeFloatingPoint(text)) return *number;
      return fraction(text).value_or(fallback);
    }
    default:
      return fallback;
  }
}

std::vector<std::string> ModelLoader::sources(const ModelConfig& object) {
  static const std::vector<std::string> defaultSources = {"drums", "bass", "other", "vocals"};
  const json* value = lookUp(object, "sources");
  if (value == nullptr || !value->is_array()) return defaultSources;
  std::vector<std::string> names;
  for (const auto& element : *value) {
    // One element that is not a string discards the whole list in favour of the defaults. An empty
    // array has no such element and returns an empty list.
    if (!element.is_string()) return defaultSources;
    names.push_back(element.get<std::string>());
  }
  return names;
}

float ModelLoader::toSingle(double value) {
  constexpr double largest = std::numeric_limits<float>::max();
  // NaN fails both comparisons below, so it needs its own branch.
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  // The limit is float's largest value, about 3.4e38, so 1e39 becomes infinity before the cast,
  // which is only defined for values in range.
  if (value > largest) return std::numeric_limits<float>::infinity();
  if (value < -largest) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

// The fallback is narrowed too, so one beyond float range also comes back as an infinity.
float ModelLoader::singleValue(const ModelConfig& object, const std::string& key, double fallback) {
  return toSingle(doubleValue(object, key, fallback));
}

// Stricter than intValue, which truncates and parses text: 3.0 gives 3, but 3.7 and "3" give
// nullopt, so a caller can tell an unusable value from a real one.
std::optional<int64_t> ModelLoader::integralNumber(const ModelConfig& object, const std::string& key) {
  constexpr double twoTo63 = 9223372036854775808.0;
  const ModelConfig* v = lookUp(object, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  // is_number_integer is also true for unsigned values, so this test must come first; otherwise a
  // number above INT64_MAX would skip the range check and wrap.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (!std::isfinite(d) || d != std::trunc(d) || d < -twoTo63 || d >= twoTo63) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::string DemucsModelFactory::detectModelClass(const ModelConfig& config) {
  const ModelConfig& parameters = ModelLoader::parameterObject(config);
  // Presence is enough: "nfft" set to null still counts. "t_layers" without either spelling is
  // ignored and gives "DemucsMLX".
  if (lookUp(parameters, "nfft") != nullptr || lookUp(parameters, "nFFT") != nullptr) {
    return lookUp(parameters, "t_layers") != nullptr ? "HTDemucsMLX" : "HDemucsMLX";
  }
  return "DemucsMLX";
}

}  // namespace demucs
