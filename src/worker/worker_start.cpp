/*
 * Takes the command line to a running mode: it resolves the mode word and folder, probes the
 * weights file and stores the key before startMode, because loadWeights looks the key up while
 * loading.
 */
#include "worker/worker_start.h"

#include <optional>
#include <string>
#include <vector>

#include "stream/fail.h"
#include "worker/key_line.h"
#include "worker/mode_start.h"
#include "worker/mode_table.h"
#include "worker/model_key.h"
#include "worker/vora_box.h"

namespace vora {

std::filesystem::path modelFolderPath(std::string_view argument) {
  // The loop drops repeated slashes too: "/models/x//" becomes "/models/x".
  std::string path = std::filesystem::absolute(std::filesystem::path(argument)).string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

void runWorker(int argc, char** argv) {
  setFailPrefix(kWorkerFailPrefix);
  ignoreBrokenPipe();
  std::vector<std::string> args(argv, argv + argc);
  // The size test comes first, so args[1] and args[2] exist whenever a mode is found.
  std::optional<ModeEntry> mode = args.size() >= 3 ? modeForWord(args[1]) : std::nullopt;
  if (!mode) fail(kWorkerUsage);

  std::filesystem::path dir = modelFolderPath(args[2]);
  std::optional<VoraBox> box;
  try {
    box = VoraBox::open(dir / mode->weightsFile);
  } catch (...) {
    // A broken container is reported when the model loads its weights.
  }
  if (box) setModelKey(receiveKeyLine());
  startMode(mode->mode, dir);
}

}  // namespace vora
