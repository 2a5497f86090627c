// demucs-fixture: generated Demucs model folders for the demo and for manual runs of the demucs
// mode.
//
//   demucs-fixture folder DIR --family htdemucs|hdemucs|demucs --shape full|tiny --seed N
//                  [--name NAME] [--bag K]
//       writes DIR/NAME_config.json and DIR/NAME.safetensors (NAME defaults to htdemucs) whose
//       weights are deterministic random numbers (no trained weights exist here, so the stems are
//       noise-like; speed and the protocol are what such a folder shows). With --bag K, a bag of K
//       members with seeds N, N+1, ... under the prefixes model_0., model_1., ...
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/demucs_folder.h"

namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: demucs-fixture folder DIR --family htdemucs|hdemucs|demucs --shape full|tiny --seed N\n"
               "                      [--name NAME] [--bag K]\n");
  std::exit(2);
}

// A whole decimal number, else the usage message.
uint64_t count(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) usage();
  return std::strtoull(text.c_str(), nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "folder") usage();
  const std::string target = argv[2];
  std::map<std::string, std::string> opt;
  for (int i = 3; i < argc; i += 2) {
    if (i + 1 >= argc) usage();
    opt[argv[i]] = argv[i + 1];
  }
  for (const auto& [key, value] : opt) {
    if (key != "--family" && key != "--shape" && key != "--seed" && key != "--name" && key != "--bag") usage();
  }
  if (!opt.count("--family") || !opt.count("--shape") || !opt.count("--seed")) usage();
  const std::string family = opt["--family"];
  if (family != "htdemucs" && family != "hdemucs" && family != "demucs") usage();
  const std::string shapeWord = opt["--shape"];
  if (shapeWord != "full" && shapeWord != "tiny") usage();
  const auto shape = shapeWord == "full" ? vora::test::DemucsShape::full : vora::test::DemucsShape::tiny;
  const uint64_t seed = count(opt["--seed"]);
  const std::string name = opt.count("--name") ? opt["--name"] : "htdemucs";
  if (name.empty()) usage();
  try {
    if (opt.count("--bag")) {
      const uint64_t members = count(opt["--bag"]);
      std::vector<uint64_t> seeds;
      for (uint64_t i = 0; i < members; ++i) seeds.push_back(seed + i);
      vora::test::writeDemucsBagFolder(target, family, shape, seeds, nullptr, name);
    } else {
      vora::test::writeDemucsFolder(target, family, shape, seed, name);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demucs-fixture: %s\n", e.what());
    return 1;
  }
  return 0;
}
