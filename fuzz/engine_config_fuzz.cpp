// The lenient reading of an engine model's "<name>_config.json" and its value readers.
#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "demucs/api/demucs_error.h"
#include "demucs/loading/demucs_model_factory.h"
#include "demucs/loading/model_loader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace demucs;
  const auto folder = vora::fuzz::scratchFolder();
  // The file name must be "fuzz" plus "_config.json", since loadConfig below is given only the
  // folder and the name.
  vora::fuzz::writeBytes(folder / "fuzz_config.json", vora::fuzz::text(data, size));
  try {
    const ModelConfig config = ModelLoader::loadConfig(folder, "fuzz");
    const ModelConfig& p = ModelLoader::parameterObject(config);
    for (const char* key : {"channels", "depth", "nfft", "samplerate", "segment", "t_layers", "growth"}) {
      // The values read are dropped. What counts is that a strange value gives some result or one
      // of the exceptions caught below; an exception of another type escapes and ends the run as a
      // failure.
      ModelLoader::intValue(p, key, 7);
      ModelLoader::boolValue(p, key, false);
      ModelLoader::doubleValue(p, key, 0.5);
    }
    ModelLoader::sources(p);
    DemucsModelFactory::detectModelClass(config);
  } catch (const nlohmann::json::exception&) {
  } catch (const DemucsError&) {
  } catch (const std::filesystem::filesystem_error&) {
  }
  return 0;
}
