// Module tree of the layer library: modules hold named parameter arrays and named child
// modules (single children and indexed lists). The dotted path from the root
// ("encoder.0.conv.conv.weight") is a tensor's name in a weight file.
//
// A derived module registers its parameter and child members in its constructor, in
// declaration order, with explicit keys. Registration keeps the address of the member, so
// modules are neither copyable nor movable; hold them through std::shared_ptr. An absent
// optional child (a null pointer) or an unregistered optional parameter contributes no names.
//
// Thread safety: a tree may be read (forward passes, listings) from several threads at once;
// update() and child replacement need exclusive access.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mx/array.h"
#include "mx/io.h"
#include "nn/error.h"

namespace nn {

class Module {
 public:
  Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  virtual ~Module() = default;

  // Every parameter of the tree with its dotted path, depth first in registration order.
  std::vector<std::pair<std::string, mx::array>> parameters() const;
  // The parameter arrays only, in the same order (for eval after loading).
  std::vector<mx::array> parameterArrays() const;

  // Direct children with their keys; list elements appear as "key.index". Null children
  // are skipped.
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> children() const;

  // Assigns a flat weight table (dotted name -> array) to the tree with full verification:
  // every name must match a parameter, every parameter must have a name, shapes must be equal,
  // and element types must be floating point (converted to float32). Every check runs before
  // anything is assigned, so a failed update leaves the tree unchanged.
  // Throws UpdateError naming the first offending key (names in sorted order for unmatched
  // names, then parameters in tree order).
  void update(const mx::ArrayMap& weights);

  // Visits every module of the tree (this one included, path "") depth first. `replace` of the
  // visitor may be called to put another module in the visited slot under the same key; it
  // throws nn::Error when the new module does not fit the slot's declared type. The root
  // cannot be replaced.
  using Replace = std::function<void(std::shared_ptr<Module>)>;
  using Visitor = std::function<void(const std::string& path, Module& module, const Replace* replace)>;
  void visit(const Visitor& visitor);

  // A short type word for messages ("Linear", "Conv1d", ...).
  virtual std::string typeName() const { return "Module"; }

 protected:
  void registerParameter(const std::string& key, mx::array& slot);
  template <class M>
  void registerModule(const std::string& key, std::shared_ptr<M>& slot);
  template <class M>
  void registerModuleList(const std::string& key, std::vector<std::shared_ptr<M>>& list);

 private:
  struct ParameterEntry {
    std::string key;
    mx::array* slot;
  };
  struct ChildEntry {
    std::string key;
    bool isList;
    std::function<size_t()> count;
    std::function<std::shared_ptr<Module>(size_t)> get;
    std::function<bool(size_t, std::shared_ptr<Module>)> set;  // false: type does not fit
  };
  void checkNewKey(const std::string& key) const;
  void collectSlots(const std::string& prefix,
                    std::vector<std::pair<std::string, mx::array*>>& out) const;
  void visitImpl(const std::string& path, const Visitor& visitor);

  std::vector<ParameterEntry> parameters_;
  std::vector<ChildEntry> children_;
};

template <class M>
void Module::registerModule(const std::string& key, std::shared_ptr<M>& slot) {
  checkNewKey(key);
  children_.push_back(ChildEntry{
      key, false, [&slot] { return size_t{1}; },
      [&slot](size_t) -> std::shared_ptr<Module> { return slot; },
      [&slot](size_t, std::shared_ptr<Module> m) {
        auto typed = std::dynamic_pointer_cast<M>(m);
        if (!typed) return false;
        slot = std::move(typed);
        return true;
      }});
}

template <class M>
void Module::registerModuleList(const std::string& key, std::vector<std::shared_ptr<M>>& list) {
  checkNewKey(key);
  children_.push_back(ChildEntry{
      key, true, [&list] { return list.size(); },
      [&list](size_t i) -> std::shared_ptr<Module> { return list[i]; },
      [&list](size_t i, std::shared_ptr<Module> m) {
        auto typed = std::dynamic_pointer_cast<M>(m);
        if (!typed) return false;
        list[i] = std::move(typed);
        return true;
      }});
}

}  // namespace nn
