/*
 * Compares the model registry with a table written out by hand, so a changed, added or dropped
 * entry fails here. It also checks that lookup takes exact names only and that both listing
 * functions agree on the order.
 */
#include "demucs/api/model_registry.h"

#include <gtest/gtest.h>

#include "demucs/api/demucs_error.h"

namespace demucs {
namespace {

// Sources are compared as vectors, so their order counts as well as their names.
const std::vector<std::string> kFour = {"drums", "bass", "other", "vocals"};
const std::vector<std::string> kSix = {"drums", "bass", "other", "vocals", "guitar", "piano"};

TEST(ModelRegistryTest, EntriesHoldTheirDescriptors) {
  struct Row {
    const char* name;
    const std::vector<std::string>& sources;
    double segment;
  };
  const Row rows[] = {
      {"htdemucs", kFour, 8.0},    {"htdemucs_ft", kFour, 8.0}, {"htdemucs_6s", kSix, 8.0},
      {"hdemucs_mmi", kFour, 40.0}, {"mdx", kFour, 40.0},        {"mdx_extra", kFour, 40.0},
      {"mdx_q", kFour, 40.0},      {"mdx_extra_q", kFour, 40.0},
  };
  // Catches a registry entry that has no row here, which the loop over the rows would miss.
  EXPECT_EQ(DemucsModelRegistry::models().size(), std::size(rows));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto descriptor = DemucsModelRegistry::descriptor(row.name);
    EXPECT_EQ(descriptor.name(), row.name);
    EXPECT_EQ(descriptor.sourceNames(), row.sources);
    EXPECT_EQ(descriptor.sampleRate(), 44100);
    EXPECT_EQ(descriptor.audioChannels(), 2);
    EXPECT_EQ(descriptor.defaultSegmentSeconds(), row.segment);
    EXPECT_EQ(DemucsModelRegistry::models().at(row.name), descriptor);
  }
}

TEST(ModelRegistryTest, UnknownNamesFailWithTheNameAsGiven) {
  // Near misses in case and spacing must fail: lookup neither trims nor folds case, and the error
  // repeats the name untouched.
  for (const std::string name : {"HTDemucs", "htdemucs ", " htdemucs", "", "demucs"}) {
    SCOPED_TRACE(name);
    try {
      (void)DemucsModelRegistry::descriptor(name);
      ADD_FAILURE() << "accepted";
    } catch (const DemucsError& error) {
      EXPECT_EQ(error.errorCase(), DemucsError::Case::unknownModel);
      EXPECT_EQ(error.text(), name);
      EXPECT_EQ(error.description(), "Unknown model '" + name + "'.");
    }
  }
}

TEST(ModelRegistryTest, NamesAreListedInAscendingOrder) {
  // Plain string order: a prefix comes before its extensions, and digits before letters, so
  // htdemucs_6s precedes htdemucs_ft.
  const std::vector<std::string> sorted = {"hdemucs_mmi", "htdemucs",  "htdemucs_6s", "htdemucs_ft",
                                           "mdx",         "mdx_extra", "mdx_extra_q", "mdx_q"};
  EXPECT_EQ(DemucsModelRegistry::allModelNames(), sorted);
  EXPECT_EQ(listAvailableDemucsModels(), sorted);
}

}  // namespace
}  // namespace demucs
