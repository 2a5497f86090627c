// The top of vora-mlx: command line, mode table, container probe and key line, then the
// hand-over to the mode start.
#pragma once

#include <filesystem>
#include <string_view>

namespace vora {

inline constexpr std::string_view kWorkerUsage =
    "dùng: vora-mlx roformer|demucs|mdx|wav2vec <thư mục model>";

// The model folder as the mode start sees it: `argument` made absolute against the working
// directory, without a trailing "/" (the root stays "/"). Not checked for existence.
std::filesystem::path modelFolderPath(std::string_view argument);

// Runs start-up on the main thread and hands over to startMode(); never returns.
//   1. fewer than two arguments after the program name, or a first argument outside the mode
//      table: fail(kWorkerUsage); further arguments are ignored;
//   2. probes <folder>/<mode's weights file> with VoraBox::open(); only a container (not a
//      plain or missing file, nor a broken header, whose error is left to the model's own
//      loading) leads to the key line (receiveKeyLine()) and setModelKey();
//   3. startMode(mode, folder).
// Sets the worker's fail prefix and ignores SIGPIPE first.
[[noreturn]] void runWorker(int argc, char** argv);

}  // namespace vora
