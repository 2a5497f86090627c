/*
 * Checks how a module tree names, loads and replaces its parts. Block is the shared example tree,
 * and matchingTable builds a table that fits it, which the tests pass to update as it is or after
 * a change. An update must either assign the whole table or throw and assign nothing. The visit
 * method walks the modules with their paths, and a child can be swapped during the walk. Names are
 * listed in the order in which the constructor registers them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mx/mx.h"
#include "nn/conv.h"
#include "nn/linear.h"
#include "nn/module.h"
#include "nn/normalization.h"

namespace {

// A small tree with a single child, an indexed list, an absent optional child and an own
// parameter: names "scale", "head.weight", "head.bias", "blocks.0.weight", "blocks.0.bias",
// "blocks.1.weight", "blocks.1.bias", "norm.weight", "norm.bias".
struct Block : nn::Module {
  Block() : scale(mx::ones({3})), head(std::make_shared<nn::Linear>(4, 2)), norm(std::make_shared<nn::LayerNorm>(2, 1e-5f)) {
    registerParameter("scale", scale);
    // The name is tied to the member itself: when visit replaces the child, tree.head changes too.
    registerModule("head", head);
    blocks.push_back(std::make_shared<nn::Conv1d>(2, 3, 3));
    blocks.push_back(std::make_shared<nn::Conv1d>(3, 3, 1, 1, 0, 1, 1, true));
    registerModuleList("blocks", blocks);
    // The pointer is still null here, so registering it adds no parameter names and no entry among
    // the children.
    registerModule("absent", absent);
    registerModule("norm", norm);
  }
  mx::array scale;
  std::shared_ptr<nn::Linear> head;
  std::vector<std::shared_ptr<nn::Conv1d>> blocks;
  std::shared_ptr<nn::Linear> absent;
  std::shared_ptr<nn::LayerNorm> norm;
};

// A table matching the tree, with distinct values so assignments can be traced.
mx::ArrayMap matchingTable(const Block& tree) {
  mx::ArrayMap table;
  // Each parameter gets its own number in listing order: scale 1, head.weight 2, up to norm.bias
  // 9.
  float base = 1.0f;
  for (const auto& [name, value] : tree.parameters()) {
    table.emplace(name, mx::add(mx::zeros(value.shape()), mx::array(base)));
    base += 1.0f;
  }
  return table;
}

TEST(ModuleTree, ListsParametersByDottedPathInDeclarationOrder) {
  Block tree;
  std::vector<std::string> names;
  for (const auto& [name, value] : tree.parameters()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"scale", "head.weight", "head.bias", "blocks.0.weight", "blocks.0.bias",
                                             "blocks.1.weight", "blocks.1.bias", "norm.weight", "norm.bias"}));
  std::vector<std::string> children;
  for (const auto& [key, child] : tree.children()) children.push_back(key);
  EXPECT_EQ(children, (std::vector<std::string>{"head", "blocks.0", "blocks.1", "norm"}));
  // Entry 3 is blocks.0.weight, with 3 outputs, kernel 3 and 2 inputs, in that order.
  EXPECT_EQ(tree.parameters()[3].second.shape(), (mx::Shape{3, 3, 2}));
}

TEST(ModuleTree, MatchingTableLoadsEveryParameterAsFloat32) {
  Block tree;
  mx::ArrayMap table = matchingTable(tree);
  // A half-precision tensor is accepted and converted.
  table.at("blocks.1.bias") = mx::astype(mx::full({3}, 0.5f), mx::float16);
  tree.update(table);
  for (const auto& [name, value] : tree.parameters()) {
    EXPECT_EQ(value.dtype(), mx::float32) << name;
    // The half-precision entry compares exactly too, since 0.5 has an exact value in both types.
    EXPECT_EQ(value.to_float_vector(), table.at(name).to_float_vector()) << name;
  }
  EXPECT_FLOAT_EQ(tree.blocks[1]->bias->to_float_vector()[0], 0.5f);
}

struct BadTable {
  const char* what;
  // Breaks a table that was valid before, so each case has one fault, and key is the name the
  // error must carry.
  std::function<void(mx::ArrayMap&)> change;
  std::string key;
};

TEST(ModuleTree, RefusedUpdatesNameTheKeyAndChangeNothing) {
  const std::vector<BadTable> cases{
      {"extra name", [](mx::ArrayMap& t) { t.emplace("blocks.2.weight", mx::zeros({1})); }, "blocks.2.weight"},
      {"name under an absent child", [](mx::ArrayMap& t) { t.emplace("absent.weight", mx::zeros({2, 4})); },
       "absent.weight"},
      {"missing parameter", [](mx::ArrayMap& t) { t.erase("blocks.1.weight"); }, "blocks.1.weight"},
      {"misshaped", [](mx::ArrayMap& t) { t.at("head.weight") = mx::zeros({4, 2}); }, "head.weight"},
      {"int32 tensor", [](mx::ArrayMap& t) { t.at("norm.bias") = mx::zeros({2}, mx::int32); }, "norm.bias"},
      {"boolean tensor", [](mx::ArrayMap& t) { t.at("scale") = mx::zeros({3}, mx::bool_); }, "scale"},
  };
  for (const auto& c : cases) {
    Block tree;
    mx::ArrayMap table = matchingTable(tree);
    c.change(table);
    try {
      tree.update(table);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const nn::UpdateError& e) {
      EXPECT_EQ(e.key(), c.key) << c.what;
      EXPECT_NE(std::string(e.what()).find("'" + c.key + "'"), std::string::npos) << c.what << ": " << e.what();
    }
    // Nothing was assigned: the tree keeps its initial values.
    EXPECT_EQ(tree.scale.to_float_vector(), (std::vector<float>{1, 1, 1})) << c.what;
    // Apart from the misshaped case, the table holds 2 for head.weight, so zeros here show that
    // this entry was not written before the refusal.
    EXPECT_EQ(tree.head->weight.to_float_vector(), std::vector<float>(8, 0.0f)) << c.what;
  }
}

TEST(ModuleTree, VisitReplacesChildrenOnlyWithFittingModules) {
  Block tree;
  std::vector<std::string> paths;
  tree.visit([&](const std::string& path, nn::Module& m, const nn::Module::Replace* replace) {
    paths.push_back(path);
    if (path == "head") {
      // The failed attempt must leave the slot usable, since the next line puts a Linear without
      // bias into it. That removes head.bias, so 9 parameters become 8.
      EXPECT_THROW((*replace)(std::make_shared<nn::Conv1d>(1, 1, 1)), nn::Error);  // not a Linear
      (*replace)(std::make_shared<nn::Linear>(4, 2, false));
    }
  });
  EXPECT_EQ(paths, (std::vector<std::string>{"", "head", "blocks.0", "blocks.1", "norm"}));
  EXPECT_FALSE(tree.head->bias.has_value());
  EXPECT_EQ(tree.parameters().size(), 8u);
}

TEST(ModuleTree, DuplicateOrDottedKeysAreProgrammingErrors) {
  struct Twice : nn::Module {
    explicit Twice(const std::string& second) : a(mx::zeros({1})), b(mx::zeros({1})) {
      registerParameter("w", a);
      registerParameter(second, b);
    }
    mx::array a, b;
  };
  EXPECT_THROW(Twice("w"), nn::Error);
  // A dot separates path levels, so x.y would look like parameter y of a child x.
  EXPECT_THROW(Twice("x.y"), nn::Error);
  EXPECT_NO_THROW(Twice("v"));
}

}  // namespace
