/*
 * Reads a model folder's JSON manifest and checks it into typed features and failure rules.
 * readManifest() loads the text, parses it, then passes the parsed object to readFeatures() for
 * inputs and outputs and to readFailures() for the rules. The first problem found in them ends the
 * read with an MLError, so a caller gets a whole Manifest or none. The raw text and the parsed
 * source stay in the result beside the typed lists.
 */
#include "platform/coreml/manifest.h"

#include <cerrno>

#include "platform/coreml/ml_error.h"
#include "platform/json_reading.h"
#include "platform/regular_file.h"

namespace coreml {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Keeps a parser message that spans several lines from breaking up the error text.
std::string firstLine(const std::string& text) {
  const auto end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

// Being noreturn, it lets the checks below go straight on to use the value they have just tested.
[[noreturn]] void manifestError(const fs::path& file, const std::string& what) {
  throw MLError(file.string() + ": " + what);
}

// Names match exactly, case included; "double" is the manifest's word for float64.
MLMultiArrayDataType dataTypeNamed(const fs::path& file, const std::string& name) {
  if (name == "float32") return MLMultiArrayDataType::float32;
  if (name == "float16") return MLMultiArrayDataType::float16;
  if (name == "double") return MLMultiArrayDataType::float64;
  if (name == "int32") return MLMultiArrayDataType::int32;
  manifestError(file, "unknown dataType \"" + vora::excerpt(name) + "\"");
}

std::vector<MLFeatureDescription> readFeatures(const fs::path& file, const json& j, const char* key) {
  // The key is tested before it is indexed because operator[] on a const json object requires the
  // key to exist.
  if (!j.contains(key) || !j[key].is_array()) manifestError(file, std::string("\"") + key + "\" must be a list");
  std::vector<MLFeatureDescription> features;
  for (const json& f : j[key]) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || f["name"].get<std::string>().empty()) {
      manifestError(file, std::string("every entry of \"") + key + "\" needs a non-empty \"name\"");
    }
    MLFeatureDescription d;
    d.name = f["name"].get<std::string>();
    // Names must be unique within one list only; an input and an output may share a name.
    for (const auto& other : features) {
      if (other.name == d.name) manifestError(file, "feature \"" + vora::excerpt(d.name) + "\" appears twice");
    }
    // A missing type means multiArray. A type that is not text also falls back to it here, but the
    // next check refuses it.
    const std::string type = f.contains("type") && f["type"].is_string() ? f["type"].get<std::string>() : "multiArray";
    if (f.contains("type") && !f["type"].is_string()) manifestError(file, "feature \"" + vora::excerpt(d.name) + "\": \"type\" must be text");
    if (type == "double") {
      // A double feature gets no constraint, and any "shape" or "dataType" beside it is not looked
      // at.
      d.type = MLFeatureType::float64;
    } else if (type == "multiArray") {
      d.type = MLFeatureType::multiArray;
      MLMultiArrayConstraint c;
      if (!f.contains("shape") || !f["shape"].is_array()) manifestError(file, "feature \"" + vora::excerpt(d.name) + "\" needs a \"shape\" list");
      for (const json& n : f["shape"]) {
        // 3.0 is refused because it parses as a floating-point number. Zero and an empty shape
        // list are accepted. An integer from 2^63 up to 2^64 - 1 turns negative in int64_t and so
        // is refused too.
        if (!n.is_number_integer() || n.get<int64_t>() < 0) {
          manifestError(file, "feature \"" + vora::excerpt(d.name) + "\": shape entries must be integers of at least 0");
        }
        c.shape.push_back(n.get<int64_t>());
      }
      if (!f.contains("dataType") || !f["dataType"].is_string()) manifestError(file, "feature \"" + vora::excerpt(d.name) + "\" needs a \"dataType\"");
      c.dataType = dataTypeNamed(file, f["dataType"].get<std::string>());
      d.multiArrayConstraint = c;
    } else {
      manifestError(file, "feature \"" + vora::excerpt(d.name) + "\": unknown type \"" + vora::excerpt(type) + "\"");
    }
    if (f.contains("optional")) {
      if (!f["optional"].is_boolean()) manifestError(file, "feature \"" + vora::excerpt(d.name) + "\": \"optional\" must be true or false");
      d.isOptional = f["optional"].get<bool>();
    }
    features.push_back(std::move(d));
  }
  return features;
}

std::vector<FailureRule> readFailures(const fs::path& file, const json& j) {
  std::vector<FailureRule> rules;
  // Unlike "inputs" and "outputs", this key may be missing, which gives no rules.
  if (!j.contains("failures")) return rules;
  if (!j["failures"].is_array()) manifestError(file, "\"failures\" must be a list");
  for (const json& r : j["failures"]) {
    if (!r.is_object() || !r.contains("stage") || !r["stage"].is_string()) manifestError(file, "every failure rule needs a \"stage\"");
    FailureRule rule;
    const std::string stage = r["stage"].get<std::string>();
    // "load" sets atLoad, "predict" leaves the rule's default, and any other word is refused. The
    // stage is settled first because the "predictions" check depends on it.
    if (stage == "load") {
      rule.atLoad = true;
    } else if (stage != "predict") {
      manifestError(file, "unknown failure stage \"" + vora::excerpt(stage) + "\"");
    }
    if (r.contains("units")) {
      if (!r["units"].is_array()) manifestError(file, "failure \"units\" must be a list");
      for (const json& u : r["units"]) {
        // The range is checked on the 64-bit value, before it is narrowed to int: 4294967297 is
        // refused here rather than possibly becoming 1.
        if (!u.is_number_integer() || u.get<int64_t>() < 0 || u.get<int64_t>() > 3) {
          manifestError(file, "failure \"units\" must be raw values 0 to 3");
        }
        rule.units.push_back(u.get<int>());
      }
    }
    if (r.contains("predictions")) {
      // A load rule may not carry this key at all, not even with an empty list.
      if (rule.atLoad || !r["predictions"].is_array()) manifestError(file, "\"predictions\" is a list, for predict rules only");
      for (const json& p : r["predictions"]) {
        if (!p.is_number_integer() || p.get<int64_t>() < 0) manifestError(file, "\"predictions\" must be indices of at least 0");
        rule.predictions.push_back(p.get<int64_t>());
      }
    }
    if (r.contains("description")) {
      if (!r["description"].is_string()) manifestError(file, "failure \"description\" must be text");
      rule.description = r["description"].get<std::string>();
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

}  // namespace

// The what argument names the kind of folder in messages about a manifest that cannot be read;
// later errors name the file instead.
Manifest readManifest(const fs::path& folder, const char* what) {
  const fs::path file = folder / kManifest;
  Manifest m;
  try {
    m.text = vora::readRegularFile(file, vora::kJsonFileLimit);
  } catch (const vora::FileReadError& e) {
    // An absent manifest gets its own message with the folder's path, apart from one that exists
    // but cannot be read.
    if (e.code() == ENOENT) throw MLError(std::string(what) + " has no " + kManifest + ": " + folder.string());
    throw MLError(std::string(what) + " cannot be read: " + e.what());
  }
  try {
    m.source = vora::parseJson(m.text);
  } catch (const json::exception& e) {
    manifestError(file, "not valid JSON (" + firstLine(e.what()) + ")");
  }
  // Valid JSON can also be a list or a bare number, in which the readers below could not look up
  // their keys.
  if (!m.source.is_object()) manifestError(file, "must hold an object");
  m.inputs = readFeatures(file, m.source, "inputs");
  m.outputs = readFeatures(file, m.source, "outputs");
  m.failures = readFailures(file, m.source);
  return m;
}

}  // namespace coreml
