/*
 * Turns a model's config and safetensors weights into a ready separation model. makeModel finds
 * the directory, reads the config and branches on its class name to a single model or a bag. Both
 * branches load one weight file, strip member prefixes from the entry names where needed, and
 * build each network through buildModelGraph. That function checks the source count, fills in the
 * weights, quantizes if the environment asks for it and wraps the result, in that order. A bag
 * repeats this for each member and adds a row of weights per member.
 */
#include "demucs/loading/demucs_model_factory.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "demucs/api/demucs_error.h"
#include "demucs/networks/bag_of_models.h"
#include "mx/io.h"
#include "mx/transforms.h"
#include "nn/error.h"
#include "nn/quantized_linear.h"

namespace demucs {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Used when DEMUCS_QUANTIZE_GROUP_SIZE is unset or is not a plain decimal integer.
constexpr int defaultQuantizeGroupSize = 64;
// Must stay equal to the prefix makeBagOfModels builds for member 0, or a bag file could no longer
// be read as one model.
constexpr std::string_view firstMemberPrefix = "model_0.";

bool isBagClass(const std::string& name) { return name == "BagOfModelsMLX" || name == "BagOfModels"; }

// Returns a pointer into families, valid only while that vector lives and is unchanged; the first
// row listing the name wins, and null means none does.
const NetworkFamily* familyForClass(const std::vector<NetworkFamily>& families, const std::string& className) {
  for (const auto& row : families) {
    if (std::find(row.classNames.begin(), row.classNames.end(), className) != row.classNames.end()) return &row;
  }
  return nullptr;
}

// An optional sign, then one or more ASCII digits, within 64 bits; nothing else.
std::optional<int64_t> decimalInteger(const char* text) {
  // getenv returns null for an unset variable, which must not reach the string_view constructor.
  if (text == nullptr) return std::nullopt;
  const std::string_view s(text);
  const size_t digitsStart = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // Refuses both the empty text and a lone sign, so s[0] exists further down.
  if (digitsStart == s.size()) return std::nullopt;
  if (!std::all_of(s.begin() + static_cast<std::ptrdiff_t>(digitsStart), s.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);  // from_chars takes no plus sign
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(first, s.data() + s.size(), value);
  // A value beyond 64 bits sets ec, so a number of thirty digits counts as no number at all.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Does nothing unless the bit count is exactly 4 or 8: "8" and "+8" quantize, while " 8", "6" or
// an unset variable leave the graph as it is. It must follow the weight update, since it works on
// the parameters the graph holds then.
void applyQuantizationIfRequested(DemucsNetwork& graph) {
  const auto bits = decimalInteger(std::getenv("DEMUCS_QUANTIZE_BITS"));
  if (!bits || (*bits != 4 && *bits != 8)) return;
  const int64_t groupSize = decimalInteger(std::getenv("DEMUCS_QUANTIZE_GROUP_SIZE")).value_or(defaultQuantizeGroupSize);
  // The layers take an int; a wider value is refused rather than wrapped into another size.
  if (groupSize < INT_MIN || groupSize > INT_MAX) {
    throw nn::Error("quantization group size " + std::to_string(groupSize) + " is out of range");
  }
  nn::quantize(graph, static_cast<int>(groupSize), static_cast<int>(*bits));
  mx::eval(graph.parameterArrays());
}

// The entries under `prefix`, with the prefix removed.
mx::ArrayMap entriesWithPrefix(const mx::ArrayMap& weights, std::string_view prefix) {
  mx::ArrayMap selected;
  for (const auto& [name, value] : weights) {
    // Callers end the prefix with a dot, which keeps "model_1." from also selecting the entries of
    // "model_10.".
    if (name.size() >= prefix.size() && std::string_view(name).substr(0, prefix.size()) == prefix) {
      selected.emplace(name.substr(prefix.size()), value);
    }
  }
  return selected;
}

mx::ArrayMap loadWeights(const fs::path& directory, const std::string& name) {
  // The extension is appended to the text, so a dot inside the model name survives, which
  // replacing the path's extension would not ensure.
  return mx::load_safetensors((directory / (name + ".safetensors")).string()).arrays;
}

// Refuses a network whose source count the caller cannot use: fewer than required, or (exact)
// any other count.
struct SourceRequirement {
  size_t count;
  bool exact;
  std::string what;  // "Model 'htdemucs'", "Bag member 2 of 'htdemucs_ft'"
};

// Builds one network and wraps it. An unknown class and a known class whose family has no builder
// or wrapper give different errors. weights must already carry the network's own names, without a
// member prefix.
std::shared_ptr<StemSeparationModel> buildModelGraph(const DemucsModelDescriptor& descriptor,
                                                     const std::string& modelClass, const ModelConfig& config,
                                                     const mx::ArrayMap& weights,
                                                     const std::vector<NetworkFamily>& families,
                                                     const SourceRequirement& requirement) {
  const NetworkFamily* family = familyForClass(families, modelClass);
  if (family == nullptr) {
    throw DemucsError::unsupportedModelBackend("Unknown model class '" + modelClass +
                                               "'. Supported: HTDemucsMLX, HDemucsMLX, DemucsMLX");
  }
  if (!family->buildGraph || !family->wrap) {
    throw DemucsError::unsupportedModelBackend("Model class '" + modelClass + "' is not built in this build");
  }
  std::shared_ptr<DemucsNetwork> graph = family->buildGraph(config);
  const size_t sources = graph->sources().size();
  // Checked before weights are applied, so a mismatch costs no further work. With 4 required, a
  // 6-source network passes as a single model but fails as a bag member, where the count must be
  // exact.
  if (requirement.exact ? sources != requirement.count : sources < requirement.count) {
    throw DemucsError::unsupportedModelBackend(
        requirement.what + " has " + std::to_string(sources) + " sources but " + std::to_string(requirement.count) +
        (requirement.exact ? " are required" : " are listed for it"));
  }
  graph->update(weights);
  applyQuantizationIfRequested(*graph);
  mx::eval(graph->parameterArrays());
  // Only the name comes from the caller's descriptor; sources, rate, channels and segment come
  // from the graph, so a network with more sources than listed reports them all. This reads the
  // graph before the return statement moves it away.
  DemucsModelDescriptor wrapped(descriptor.name(), graph->sources(), graph->sampleRate(), graph->audioChannels(),
                                static_cast<double>(graph->segment()));
  return family->wrap(std::move(wrapped), std::move(graph));
}

// The first of the two keys that holds a string wins, and a value of another type is skipped;
// detection from the config's contents is the last resort.
std::string singleModelClass(const ModelConfig& config) {
  for (const char* key : {"model_class", "sub_model_class"}) {
    const auto it = config.find(key);
    if (it != config.end() && it->is_string()) return it->get<std::string>();
  }
  return DemucsModelFactory::detectModelClass(config);
}

std::shared_ptr<StemSeparationModel> makeSingleModel(const DemucsModelDescriptor& descriptor,
                                                     const ModelConfig& config, const fs::path& directory,
                                                     const std::optional<std::string>& weightPrefix,
                                                     const std::vector<NetworkFamily>& families) {
  mx::ArrayMap weights = loadWeights(directory, descriptor.name());
  // An explicit prefix takes precedence over looking for a bag file. In either case, entries that
  // lack the prefix are dropped.
  if (weightPrefix) {
    weights = entriesWithPrefix(weights, *weightPrefix);
  } else if (std::any_of(weights.begin(), weights.end(),
                         [](const auto& entry) { return entry.first.starts_with(firstMemberPrefix); })) {
    // A bag file read as one model: its first member is the model.
    weights = entriesWithPrefix(weights, firstMemberPrefix);
  }
  return buildModelGraph(descriptor, singleModelClass(config), config, weights, families,
                         {descriptor.sourceNames().size(), false, "Model '" + descriptor.name() + "'"});
}

// element as the bag's weight: numbers and booleans by value, anything else 1.
float rowWeight(const json& element) {
  if (element.is_boolean()) return element.get<bool>() ? 1.0f : 0.0f;
  if (element.is_number()) return element.get<float>();
  return 1.0f;
}

// One element failing the test discards the whole list, as if the key were absent. The result
// points into config, which must outlive it; an empty array passes, and the callers' size checks
// then select their defaults.
const json* arrayWhoseElementsAll(const ModelConfig& config, const char* key, bool (json::*test)() const noexcept) {
  const auto it = config.find(key);
  if (it == config.end() || !it->is_array()) return nullptr;
  for (const auto& element : *it) {
    if (!(element.*test)()) return nullptr;
  }
  return &*it;
}

std::shared_ptr<StemSeparationModel> makeBagOfModels(const DemucsModelDescriptor& descriptor,
                                                     const ModelConfig& config, const fs::path& directory,
                                                     const std::vector<NetworkFamily>& families) {
  const size_t S = descriptor.sourceNames().size();
  const int64_t numModels = ModelLoader::intValue(config, "num_models", 1);
  // Zero is let through and yields a bag with no members and no rows.
  if (numModels < 0) {
    throw DemucsError::unsupportedModelBackend("Bag of models '" + descriptor.name() + "' has num_models " +
                                               std::to_string(numModels));
  }
  std::string subModelClass = "HTDemucsMLX";
  if (const auto it = config.find("sub_model_class"); it != config.end() && it->is_string()) {
    subModelClass = it->get<std::string>();
  }
  const json* subModelClasses = arrayWhoseElementsAll(config, "sub_model_classes", &json::is_string);
  const json* modelConfigs = arrayWhoseElementsAll(config, "model_configs", &json::is_object);
  const json* sharedKwargs = nullptr;
  if (const auto it = config.find("kwargs"); it != config.end() && it->is_object()) sharedKwargs = &*it;
  const json* weightRows = nullptr;
  if (const auto it = config.find("weights"); it != config.end() && it->is_array()) weightRows = &*it;

  // Read once for the whole bag; each member then selects its own entries by prefix.
  const mx::ArrayMap weights = loadWeights(directory, descriptor.name());
  std::vector<std::shared_ptr<StemSeparationModel>> members;
  std::vector<std::vector<float>> rows;
  for (int64_t i = 0; i < numModels; ++i) {
    const auto index = static_cast<size_t>(i);
    const mx::ArrayMap memberWeights = entriesWithPrefix(weights, "model_" + std::to_string(i) + ".");
    // A list shorter than the bag covers only its first members: with two classes and three
    // models, member 2 takes subModelClass.
    const std::string memberClass =
        subModelClasses && subModelClasses->size() > index ? (*subModelClasses)[index].get<std::string>() : subModelClass;
    // The member's own kwargs come first. The shared kwargs apply only to members beyond the
    // model_configs list, and the whole config serves when neither applies. The pointer refers
    // into config, so nothing is copied.
    const ModelConfig* memberConfig = &config;
    if (modelConfigs && modelConfigs->size() > index) {
      const json& entry = (*modelConfigs)[index];
      if (const auto it = entry.find("kwargs"); it != entry.end() && it->is_object()) memberConfig = &*it;
    } else if (sharedKwargs) {
      memberConfig = sharedKwargs;
    }
    members.push_back(buildModelGraph(
        descriptor, memberClass, *memberConfig, memberWeights, families,
        {S, true, "Bag member " + std::to_string(i) + " of '" + descriptor.name() + "'"}));

    // Members beyond the rows given weigh one for every source.
    std::vector<float> row(S, 1.0f);
    if (weightRows && weightRows->size() > index) {
      const json& element = (*weightRows)[index];
      // With four sources, a plain 0.5 becomes four times 0.5, while an array replaces the default
      // ones value by value. An element of any other type, such as null, leaves the ones in place.
      if (element.is_array()) {
        row.clear();
        for (const auto& value : element) row.push_back(rowWeight(value));
      } else if (element.is_number() || element.is_boolean()) {
        row.assign(S, rowWeight(element));
      }
    }
    rows.push_back(std::move(row));
  }
  // An empty bag passes no rows at all rather than an empty list.
  std::optional<std::vector<std::vector<float>>> givenRows;
  if (!rows.empty()) givenRows = std::move(rows);
  return std::make_shared<BagOfModels>(descriptor, std::move(members), std::move(givenRows));
}

}  // namespace

std::shared_ptr<StemSeparationModel> DemucsModelFactory::makeModel(
    const DemucsModelDescriptor& descriptor, const std::optional<fs::path>& modelDirectory) {
  return makeModel(descriptor, modelDirectory, networkFamilies());
}

// Takes the table of families from the caller, so the choice of networks can differ from the
// built-in one the shorter overload passes.
std::shared_ptr<StemSeparationModel> DemucsModelFactory::makeModel(
    const DemucsModelDescriptor& descriptor, const std::optional<fs::path>& modelDirectory,
    const std::vector<NetworkFamily>& families) {
  const fs::path directory = ModelLoader::resolveModelDirectory(descriptor.name(), modelDirectory);
  const ModelConfig config = ModelLoader::loadConfig(directory, descriptor.name());
  // A missing or non-string model_class is no error here: it leads to the single-model path, which
  // works out the class itself.
  if (const auto it = config.find("model_class"); it != config.end() && it->is_string() &&
                                                  isBagClass(it->get<std::string>())) {
    return makeBagOfModels(descriptor, config, directory, families);
  }
  return makeSingleModel(descriptor, config, directory, std::nullopt, families);
}

}  // namespace demucs
