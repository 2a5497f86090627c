/*
 * Expands a short table of rows into a map of descriptors, from which the lookups and the name
 * listing all read. Both go through models(), so a new row shows up in each of them without
 * further change.
 */
#include "demucs/api/model_registry.h"

#include "demucs/api/demucs_error.h"

namespace demucs {
namespace {

std::map<std::string, DemucsModelDescriptor> buildModels() {
  const std::vector<std::string> four = {"drums", "bass", "other", "vocals"};
  const std::vector<std::string> six = {"drums", "bass", "other", "vocals", "guitar", "piano"};
  // Each row only refers to one of the two name lists above; the descriptor takes its own copy, so
  // nothing in the map points back to these locals.
  const struct {
    const char* name;
    const std::vector<std::string>& sources;
    double segmentSeconds;
  } entries[] = {
      {"htdemucs", four, 8.0},    {"htdemucs_ft", four, 8.0}, {"htdemucs_6s", six, 8.0},
      {"hdemucs_mmi", four, 40.0}, {"mdx", four, 40.0},        {"mdx_extra", four, 40.0},
      {"mdx_q", four, 40.0},      {"mdx_extra_q", four, 40.0},
  };
  std::map<std::string, DemucsModelDescriptor> models;
  for (const auto& entry : entries) {
    // Key and descriptor name come from the same row, which keeps them equal. emplace would ignore
    // a second row with the same name.
    models.emplace(entry.name,
                   DemucsModelDescriptor(entry.name, entry.sources, 44100, 2, entry.segmentSeconds));
  }
  return models;
}

}  // namespace

const std::map<std::string, DemucsModelDescriptor>& DemucsModelRegistry::models() {
  static const std::map<std::string, DemucsModelDescriptor> table = buildModels();
  return table;
}

DemucsModelDescriptor DemucsModelRegistry::descriptor(const std::string& name) {
  const auto& table = models();
  const auto found = table.find(name);
  // Checked before the dereference below, since end() holds no entry.
  if (found == table.end()) throw DemucsError::unknownModel(name);
  return found->second;
}

std::vector<std::string> DemucsModelRegistry::allModelNames() {
  std::vector<std::string> names;
  for (const auto& [name, descriptor] : models()) names.push_back(name);  // std::map keeps them sorted
  return names;
}

std::vector<std::string> listAvailableDemucsModels() { return DemucsModelRegistry::allModelNames(); }

}  // namespace demucs
