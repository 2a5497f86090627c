// The "demucs" mode with a hybrid (non-transformer) network in its model folder, driven over
// real pipes: the worker's folder holds any family's configuration under the name "htdemucs".
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "demucs/api/demucs_separator.h"
#include "support/child_process.h"
#include "support/demucs_folder.h"
#include "support/float_block.h"
#include "support/local_http_server.h"
#include "support/temp_folder.h"
#include "worker/demucs_mode.h"

namespace vora {
namespace {

using namespace std::chrono_literals;

TEST(DemucsModeHDemucs, ATinyHybridFolderServesRequests) {
  test::TempFolder root;
  const std::filesystem::path models = root / "models";
  test::writeDemucsFolder(models, "hdemucs", test::DemucsShape::tiny, 4, "htdemucs");

  std::mt19937 generator(9);
  std::uniform_real_distribution<float> value(-0.5f, 0.5f);
  std::vector<float> request(2 * 6000);
  for (float& v : request) v = value(generator);

  test::RunOptions options;
  options.args = {"demucs", models.string()};
  // Only the test folder is searched; the hub is a closed local port.
  options.env = {{"HOME", (root / "home").string()},
                 {"HF_HUB_CACHE", (root / "hub-cache").string()},
                 {"HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(test::LocalHttpServer::unusedPort())},
                 {"XDG_DATA_HOME", std::nullopt},
                 {"XDG_CACHE_HOME", std::nullopt},
                 {"DEMUCS_MLX_SORVEN_MODEL_DIR", std::nullopt},
                 {"DEMUCS_MLX_SORVEN_MODEL_REPO", std::nullopt},
                 {"DEMUCS_QUANTIZE_BITS", std::nullopt}};
  options.input = test::floatBlock(request);
  options.timeLimit = 300s;
  const test::ChildResult r = test::runProgram(test::workerProgram(), options);

  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("READY\n")) << r.out;
  size_t offset = 6;
  const auto reply = test::takeFloatBlock(r.out, offset);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(offset, r.out.size());

  // The same separation in this process: the mono mix of the vocals stem.
  const demucs::DemucsSeparator separator(
      "htdemucs", demucs::DemucsSeparationParameters{.shifts = 0, .overlap = 0.25f, .split = true, .batchSize = 1},
      models);
  const auto result = separator.separate(demucs::DemucsAudio(deinterleaveStereo(request), 2, 44100));
  const std::vector<float> expected = mixToMono(result.stems().at("vocals"));
  ASSERT_EQ(reply->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR((*reply)[i], expected[i], 1e-5f) << i;
}

}  // namespace
}  // namespace vora
