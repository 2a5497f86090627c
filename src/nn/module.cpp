/*
 * Keeps a tree in which each module lists the addresses of its arrays and accessors to its
 * children under checked keys. Listing and updating parameters both start from collectSlots, which
 * pairs dotted names with those addresses, so writing through a slot changes the layer's own
 * member. visitImpl walks the same tree separately and offers the visitor a way to swap a child.
 * Names are built anew on each call, so a replaced child shows up in the next listing.
 */
#include "nn/module.h"

#include <algorithm>
#include <unordered_map>

#include "mx/dtype.h"
#include "mx/ops.h"

namespace nn {

// Parameters and children share one set of keys because both end up in the same dotted names. A
// dot is refused since collectSlots uses it as the separator: a parameter "a.b" would read like
// parameter "b" of child "a".
void Module::checkNewKey(const std::string& key) const {
  if (key.empty() || key.find('.') != std::string::npos) {
    throw Error("invalid module key '" + key + "'");
  }
  for (const auto& p : parameters_) {
    if (p.key == key) throw Error("duplicate module key '" + key + "'");
  }
  for (const auto& c : children_) {
    if (c.key == key) throw Error("duplicate module key '" + key + "'");
  }
}

void Module::registerParameter(const std::string& key, mx::array& slot) {
  checkNewKey(key);
  parameters_.push_back(ParameterEntry{key, &slot});
}

void Module::collectSlots(const std::string& prefix,
                          std::vector<std::pair<std::string, mx::array*>>& out) const {
  for (const auto& p : parameters_) out.emplace_back(prefix + p.key, p.slot);
  for (const auto& c : children_) {
    const size_t n = c.count();
    for (size_t i = 0; i < n; ++i) {
      auto child = c.get(i);
      if (!child) continue;
      std::string path = prefix + c.key + ".";
      // Under prefix "encoder.", element 2 of the list "layers" gives "encoder.layers.2.". A null
      // element is skipped but still uses up its index, so the names after it do not shift.
      if (c.isList) path += std::to_string(i) + ".";
      child->collectSlots(path, out);
    }
  }
}

std::vector<std::pair<std::string, mx::array>> Module::parameters() const {
  std::vector<std::pair<std::string, mx::array*>> slots;
  collectSlots("", slots);
  std::vector<std::pair<std::string, mx::array>> out;
  out.reserve(slots.size());
  for (auto& [name, slot] : slots) out.emplace_back(name, *slot);
  return out;
}

std::vector<mx::array> Module::parameterArrays() const {
  std::vector<std::pair<std::string, mx::array*>> slots;
  collectSlots("", slots);
  std::vector<mx::array> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(*s.second);
  return out;
}

std::vector<std::pair<std::string, std::shared_ptr<Module>>> Module::children() const {
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> out;
  for (const auto& c : children_) {
    const size_t n = c.count();
    for (size_t i = 0; i < n; ++i) {
      auto child = c.get(i);
      if (!child) continue;
      out.emplace_back(c.isList ? c.key + "." + std::to_string(i) : c.key, std::move(child));
    }
  }
  return out;
}

void Module::update(const mx::ArrayMap& weights) {
  std::vector<std::pair<std::string, mx::array*>> slots;
  collectSlots("", slots);
  std::unordered_map<std::string, mx::array*> byName;
  byName.reserve(slots.size());
  for (auto& [name, slot] : slots) byName.emplace(name, slot);

  std::vector<std::string> names;
  names.reserve(weights.size());
  for (const auto& kv : weights) names.push_back(kv.first);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!byName.count(name)) {
      throw UpdateError(name, "weight '" + name + "' matches no parameter of the model");
    }
  }
  for (const auto& [name, slot] : slots) {
    if (!weights.count(name)) {
      throw UpdateError(name, "parameter '" + name + "' has no weight");
    }
  }
  // Converted values wait here until the loop is through, so a failing conversion also leaves the
  // slots untouched.
  std::vector<std::pair<mx::array*, mx::array>> assignments;
  assignments.reserve(slots.size());
  for (const auto& [name, slot] : slots) {
    const mx::array& value = weights.at(name);
    if (value.shape() != slot->shape()) {
      throw UpdateError(name, "weight '" + name + "' has shape " + mx::shape_string(value.shape()) +
                                  ", expected " + mx::shape_string(slot->shape()));
    }
    if (!mx::is_floating_point(value.dtype())) {
      throw UpdateError(name, "weight '" + name + "' has element type " +
                                  std::string(mx::dtype_name(value.dtype())) +
                                  ", expected a floating-point type");
    }
    assignments.emplace_back(slot, value.dtype() == mx::float32 ? value : mx::astype(value, mx::float32));
  }
  for (auto& [slot, value] : assignments) *slot = std::move(value);
}

void Module::visit(const Visitor& visitor) { visitImpl("", visitor); }

void Module::visitImpl(const std::string& path, const Visitor& visitor) {
  // An empty path marks the root: checkNewKey refuses empty keys, so a child's path has at least
  // one character. The root has no slot, hence the null replace.
  if (path.empty()) visitor(path, *this, nullptr);
  for (auto& c : children_) {
    const size_t n = c.count();
    for (size_t i = 0; i < n; ++i) {
      // This shared_ptr keeps the visited module alive when the visitor replaces it in its slot,
      // so the reference handed to the visitor stays valid until it returns.
      auto child = c.get(i);
      if (!child) continue;
      std::string childPath = path.empty() ? c.key : path + "." + c.key;
      if (c.isList) childPath += "." + std::to_string(i);
      // The child entry is captured by reference, so the callback depends on children_ staying as
      // it is.
      Replace replace = [&c, i, childPath](std::shared_ptr<Module> m) {
        if (!m || !c.set(i, std::move(m))) {
          throw Error("module at '" + childPath + "' cannot be replaced by a module of another kind");
        }
      };
      visitor(childPath, *child, &replace);
      // The slot may now hold a replacement; descend into what it holds.
      auto current = c.get(i);
      if (current) current->visitImpl(childPath, visitor);
    }
  }
}

}  // namespace nn
