// The "demucs" mode with the other network families in its model folder, driven over real pipes:
// the worker's folder holds any family's configuration, or a bag of members, under the name
// "htdemucs".
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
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

struct FamilyFolder {
  const char* what;
  std::function<void(const std::filesystem::path&)> write;
};

class DemucsModeFamilies : public ::testing::TestWithParam<FamilyFolder> {};

TEST_P(DemucsModeFamilies, ATinyFolderServesRequestsAsTheSeparatorDoes) {
  test::TempFolder root;
  const std::filesystem::path models = root / "models";
  GetParam().write(models);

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

INSTANTIATE_TEST_SUITE_P(
    Folders, DemucsModeFamilies,
    ::testing::Values(
        FamilyFolder{"hdemucs",
                     [](const std::filesystem::path& dir) {
                       test::writeDemucsFolder(dir, "hdemucs", test::DemucsShape::tiny, 4, "htdemucs");
                     }},
        FamilyFolder{"demucs",
                     [](const std::filesystem::path& dir) {
                       test::writeDemucsFolder(dir, "demucs", test::DemucsShape::tiny, 5, "htdemucs");
                     }},
        // Member 0 alone gives drums, member 1 the other three stems.
        FamilyFolder{"demucsBagOfTwo",
                     [](const std::filesystem::path& dir) {
                       test::writeDemucsBagFolder(dir, "demucs", test::DemucsShape::tiny, {6, 7},
                                                  nlohmann::json::parse("[[1, 0, 0, 0], [0, 1, 1, 1]]"),
                                                  "htdemucs");
                     }}),
    [](const ::testing::TestParamInfo<FamilyFolder>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace vora
