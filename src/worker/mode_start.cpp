#include "worker/mode_start.h"

#include <exception>
#include <memory>
#include <string>

#include "stream/fail.h"
#include "stream/protocol.h"
#include "worker/mdx/mdx.h"
#include "worker/request_loops.h"

namespace vora {
namespace {

// Builds a mode's model; any error ends the worker before the readiness line.
template <typename Model>
std::unique_ptr<Model> buildModel(const std::filesystem::path& dir) {
  try {
    return std::make_unique<Model>(dir);
  } catch (const std::exception& e) {
    fail(std::string("mở model lỗi: ") + e.what());
  } catch (...) {
    fail("mở model lỗi: lỗi không rõ");
  }
}

[[noreturn]] void startMdx(const std::filesystem::path& dir) {
  std::unique_ptr<Mdx> model = buildModel<Mdx>(dir);
  log(mdxStartupLine(dir.string(), *model));
  writeReadinessLine();
  mdxLoop(*model);
}

}  // namespace

void startMode(Mode mode, const std::filesystem::path& dir) {
  switch (mode) {
    case Mode::mdx:
      startMdx(dir);
    default:
      // The roformer and wav2vec modes start like the mdx mode once their models exist:
      // build, roformerStartupLine / wav2vecStartupLine, readiness line, roformerLoop /
      // wav2vecLoop (worker/request_loops.h).
      fail("mở model lỗi: chế độ " + std::string(modeEntry(mode).word) + " chưa có trong bản dựng này");
  }
}

}  // namespace vora
