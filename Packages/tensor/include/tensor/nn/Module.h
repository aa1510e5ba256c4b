#pragma once
// Modules: a tree of named parameters and child modules. Parameter paths join keys with
// dots, list elements by index ("layers.0.self_attn.q_proj.weight").

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tensor/Array.h"

namespace tensor::nn {

class Module {
 public:
  virtual ~Module() = default;

  // The module's class name as reported to callers (e.g. "Linear").
  virtual std::string name() const { return "Module"; }
  // Single-input modules override this.
  virtual Array forward(const Array& x);
  Array operator()(const Array& x) { return forward(x); }

  // Every parameter below this module, by dotted path, in declaration order.
  std::vector<std::pair<std::string, Array>> parameters() const;
  std::map<std::string, Array> parameter_map() const;

  // Sets parameters from a flat dictionary. Each array must match the current shape (a
  // declared parameter shows the expected one). When `strict`, the dtype must match too
  // and a key naming no parameter is an error; otherwise such keys are ignored and the
  // array keeps its own dtype (a bfloat16 checkpoint stays bfloat16). Nothing changes
  // when an error is thrown.
  void update(const std::map<std::string, Array>& flat, bool strict = true);

  // Direct children in declaration order, and every module below (depth first, self first).
  const std::vector<std::pair<std::string, std::shared_ptr<Module>>>& children() const { return children_; }
  void visit(const std::function<void(const std::string& path, Module&)>& f, const std::string& prefix = "");

  // Replaces the child `key` in place (its position is kept); throws if there is none.
  void set_child(const std::string& key, std::shared_ptr<Module> child);
  std::shared_ptr<Module> child(const std::string& key) const;

  bool has_parameter(const std::string& key) const;
  const Array& param(const std::string& key) const;
  void set_param(const std::string& key, Array value);

 protected:
  // Declares a parameter or replaces its array.
  void register_parameter(const std::string& key, Array value);
  // A parameter declared by shape and dtype only: storage is reserved lazily by the
  // allocator and commits no memory until written or replaced by update().
  void declare_parameter(const std::string& key, const Shape& shape, Dtype dtype);
  template <class M>
  std::shared_ptr<M> register_module(const std::string& key, std::shared_ptr<M> m) {
    children_.emplace_back(key, m);
    return m;
  }

 private:
  Array* find_param(const std::string& path);
  std::vector<std::pair<std::string, Array>> params_;
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> children_;
};

// A list of modules addressed by index ("layers.0", "layers.1", ...).
class ModuleList : public Module {
 public:
  std::string name() const override { return "ModuleList"; }
  void append(std::shared_ptr<Module> m) { register_module(std::to_string(size()), std::move(m)); }
  size_t size() const { return children().size(); }
  std::shared_ptr<Module> at(size_t i) const { return children().at(i).second; }
  // Runs the modules one after the other.
  Array forward(const Array& x) override;
};

// Children addressed by name, for grouping without a class of their own.
class ModuleDict : public Module {
 public:
  std::string name() const override { return "ModuleDict"; }
  void insert(const std::string& key, std::shared_ptr<Module> m) { register_module(key, std::move(m)); }
};

}  // namespace tensor::nn
