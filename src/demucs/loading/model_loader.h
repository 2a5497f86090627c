// ModelLoader: finding a model's folder (locally, else through the model hub) and reading its
// JSON configuration with lenient typed readers. A namespace of static functions; keeps no state
// between calls. Any thread may call; the folder search and the download block the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace demucs {

// The top-level JSON object of "<name>_config.json". nlohmann keeps integers, unsigned integers,
// reals, booleans, strings and null apart, as the readers need.
using ModelConfig = nlohmann::json;

class ModelLoader {
 public:
  ModelLoader() = delete;

  // Host name that marks a web address as a repository page of the model hub.
  static constexpr const char* hubHostName = "huggingface.co";
  // Repository used when DEMUCS_MLX_SORVEN_MODEL_REPO is unset or empty.
  static constexpr const char* defaultHubRepoID = "vora-audio/demucs-mlx-sorven-models";

  // --- Folder search and download ---

  // The first local folder that holds both "<name>.safetensors" and "<name>_config.json", searched
  // in this order: preferred/<name>, preferred; $DEMUCS_MLX_SORVEN_MODEL_DIR/<name> and that folder
  // (relative paths taken from the current directory; empty means unset); the user data folder
  // ($XDG_DATA_HOME, else ~/.local/share) /demucs-mlx-sorven-models/<name>;
  // ~/.cache/demucs-mlx-sorven-models/<name>; ./.scratch/models/<name>; ./Models/<name>; ./<name>.
  // Local folders are only looked at, never created. When none qualifies, downloads the model from
  // the hub repository $DEMUCS_MLX_SORVEN_MODEL_REPO (else defaultHubRepoID), waiting without a time
  // limit, and returns the downloaded folder. Every failure is DemucsError::unsupportedModelBackend
  // with a text that lists every candidate path and the download's failure.
  static std::filesystem::path resolveModelDirectory(
      const std::string& modelName, const std::optional<std::filesystem::path>& preferred);

  // The local candidates of resolveModelDirectory, in search order.
  static std::vector<std::filesystem::path> candidateDirectories(
      const std::string& modelName, const std::optional<std::filesystem::path>& preferred);

  // True when both required files exist in `folder` (tested by path only).
  static bool hasRequiredModelFiles(const std::filesystem::path& folder, const std::string& modelName);

  // Reduces a repository given as text or as a hub web address to "owner/name" form (no check that
  // the result is well formed: the hub client refuses anything but owner/name).
  static std::string normalizeHubRepoID(const std::string& text);

  // Fetches the model's files (and README.md when present) from the hub repository `repoID` at
  // revision "main" and returns the folder that holds both required files: the snapshot folder or
  // its subfolder <name>. Throws the hub client's error unchanged, or
  // DemucsError::unsupportedModelBackend ("Downloaded repo '...") when neither folder holds both.
  static std::filesystem::path downloadModelDirectoryFromHub(const std::string& modelName,
                                                             const std::string& repoID);

  // Runs `operation` on a separate thread and waits for it without a time limit. Returns its
  // result or rethrows its exception unchanged; when the thread could not deliver a result, throws
  // DemucsError::unsupportedModelBackend("Hub download failed before producing a result.").
  static std::filesystem::path runBlocking(const std::function<std::filesystem::path()>& operation);

  // --- Configuration ---

  // Reads and parses folder/"<modelName>_config.json" as strict JSON. Throws
  // std::filesystem::filesystem_error when the file cannot be read; the parser's
  // nlohmann::json::exception when it is not JSON or a bare scalar (parse_error) or holds a number
  // beyond double range (out_of_range); DemucsError::unsupportedModelBackend("Invalid model config
  // JSON") when the top level is an array.
  static ModelConfig loadConfig(const std::filesystem::path& folder, const std::string& modelName);

  // The object that carries a network's parameters: config["kwargs"] when that is an object, else
  // `config` itself. The returned reference lives as long as `config`.
  static const ModelConfig& parameterObject(const ModelConfig& config);

  // Lenient readers: a missing key or a value of an unusable kind yields `fallback`; they never
  // throw. `object` may be any JSON value (a non-object has no keys).
  //
  // Integers: booleans give 1/0; numbers are truncated toward zero when finite and in
  // [-2^63, 2^63), else the fallback (so 1e30, 2^64, infinities and NaN give it); strings must be
  // an optional sign and ASCII digits within range. (Named intValue: `int` is a keyword.)
  static int64_t intValue(const ModelConfig& object, const std::string& key, int64_t fallback);
  // Truth values: booleans; numbers are true when non-zero; strings are true when "1", "true" or
  // "yes" in any letter case and false otherwise; null, arrays and objects give the fallback.
  // (Named boolValue: `bool` is a keyword.)
  static bool boolValue(const ModelConfig& object, const std::string& key, bool fallback);
  // Reals: numbers; booleans 1.0/0.0; strings that the C locale's strtod consumes whole (no leading
  // white space), or "a/b" fractions of two such numbers with a non-zero b, empty pieces between
  // the slashes dropped. (Named doubleValue: `double` is a keyword.)
  static double doubleValue(const ModelConfig& object, const std::string& key, double fallback);
  // doubleValue narrowed to single precision; values beyond float range become infinities of
  // their sign (a plain conversion of such a value is undefined), NaN stays NaN.
  static float singleValue(const ModelConfig& object, const std::string& key, double fallback);
  // A value that counts only when it is a JSON number with an integral value within 64 bits, or
  // a boolean (1/0); anything else, numeric strings included, is absent.
  static std::optional<int64_t> integralNumber(const ModelConfig& object, const std::string& key);
  // The same narrowing as singleValue for any double.
  static float toSingle(double value);

  // object["sources"] when it is an array of strings, else drums, bass, other, vocals.
  static std::vector<std::string> sources(const ModelConfig& object);
};

}  // namespace demucs
