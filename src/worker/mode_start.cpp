/*
 * Brings a mode up and hands the thread over to it. For mdx, roformer and wav2vec the order is
 * fixed: build the model, log its start-up line, write the readiness line, then enter the request
 * loop; demucs goes to startDemucs whole. The model lives in the starter's frame, so the
 * references held by the loops and lambdas stay good while requests are served.
 */
#include "worker/mode_start.h"

#include <exception>
#include <memory>
#include <string>

#include "stream/fail.h"
#include "stream/protocol.h"
#include "worker/demucs_mode.h"
#include "worker/mdx/mdx.h"
#include "worker/request_loops.h"
#include "worker/roformer/roformer.h"
#include "worker/wav2vec/wav2vec2.h"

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

[[noreturn]] void startRoformer(const std::filesystem::path& dir) {
  std::unique_ptr<Roformer> model = buildModel<Roformer>(dir);
  log(roformerStartupLine(dir.string(), model->cfg.depth, model->rowSize));
  writeReadinessLine();
  // compiled() is asked for on each request but built on the first, so a tensor the file lacks
  // shows up there, after readiness, not in buildModel.
  roformerLoop(model->rowSize, [&model](const mx::array& x) { return model->compiled()(x); });
}

[[noreturn]] void startWav2Vec(const std::filesystem::path& dir) {
  std::unique_ptr<Wav2Vec2> model = buildModel<Wav2Vec2>(dir);
  log(wav2vecStartupLine(dir.string(), model->cfg.layers, model->cfg.dim, model->cfg.vocab,
                         std::string(mx::dtype_name(model->dtype))));
  writeReadinessLine();
  wav2vecLoop([&model](const mx::array& x) { return model->forward(x); });
}

}  // namespace

void startMode(Mode mode, const std::filesystem::path& dir) {
  switch (mode) {
    case Mode::mdx:
      // No break is needed: startMdx does not return, nor do startRoformer and startWav2Vec.
      startMdx(dir);
    case Mode::roformer:
      startRoformer(dir);
    case Mode::wav2vec:
      startWav2Vec(dir);
    case Mode::demucs:
      startDemucs(dir);
  }
  fail("mở model lỗi: chế độ " + std::string(modeEntry(mode).word) + " chưa có trong bản dựng này");
}

}  // namespace vora
