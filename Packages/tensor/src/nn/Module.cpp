/*
 * Keeps named parameters and named children in insertion order, which makes a layer tree
 * addressable by dotted paths. Listing, visiting and lookup recurse through the children, and
 * update uses that lookup to load a flat map of arrays. Layers register or declare their
 * parameters in their constructors and read them back by key in forward. ModuleList chains its
 * children, feeding each output to the next.
 */
#include "tensor/nn/Module.h"

#include <stdexcept>

#include "../iterate.h"
#include "tensor/ops.h"

namespace tensor::nn {

Array Module::forward(const Array&) {
  throw std::logic_error("[" + name() + "] has no single-input forward");
}

std::vector<std::pair<std::string, Array>> Module::parameters() const {
  // Own parameters come first, then each child's in depth-first order.
  std::vector<std::pair<std::string, Array>> out = params_;
  for (const auto& [key, child] : children_)
    for (auto& [path, a] : child->parameters()) out.emplace_back(key + "." + path, a);
  return out;
}

std::map<std::string, Array> Module::parameter_map() const {
  auto p = parameters();
  return {p.begin(), p.end()};
}

// The callback sees a parent before its children, and the root gets the prefix unchanged.
void Module::visit(const std::function<void(const std::string&, Module&)>& f, const std::string& prefix) {
  f(prefix, *this);
  for (auto& [key, child] : children_) child->visit(f, prefix.empty() ? key : prefix + "." + key);
}

// A child key may itself contain dots, since the whole key is matched as a prefix. If the
// remainder is not found there, the search goes on with later children. The pointer refers into
// params_, so appending a parameter can invalidate it.
Array* Module::find_param(const std::string& path) {
  for (auto& [k, a] : params_)
    if (k == path) return &a;
  for (auto& [key, child] : children_)
    if (path.size() > key.size() && path.compare(0, key.size(), key) == 0 && path[key.size()] == '.')
      if (Array* a = child->find_param(path.substr(key.size() + 1))) return a;
  return nullptr;
}

// Checks all entries before assigning any, so a rejected map leaves the parameters untouched. A
// shape mismatch throws in both modes; unknown paths and differing dtypes throw only in strict
// mode. Parameters absent from the map are not reported.
void Module::update(const std::map<std::string, Array>& flat, bool strict) {
  std::vector<std::pair<Array*, const Array*>> plan;
  for (const auto& [path, value] : flat) {
    Array* target = find_param(path);
    if (!target) {
      if (strict) throw std::invalid_argument("[" + name() + ".update] no parameter \"" + path + "\"");
      continue;
    }
    if (target->shape() != value.shape())
      throw std::invalid_argument("[" + name() + ".update] \"" + path + "\" has shape " +
                                  detail::shape_string(value.shape()) + ", expected " +
                                  detail::shape_string(target->shape()));
    if (strict && target->dtype() != value.dtype())
      throw std::invalid_argument("[" + name() + ".update] \"" + path + "\" has dtype " +
                                  dtype_name(value.dtype()) + ", expected " + dtype_name(target->dtype()));
    plan.emplace_back(target, &value);
  }
  for (auto& [target, value] : plan) *target = *value;
}

// Replaces an existing child in place, so its order is kept. The new child must not be null,
// because the traversals dereference it.
void Module::set_child(const std::string& key, std::shared_ptr<Module> child) {
  for (auto& [k, c] : children_)
    if (k == key) {
      c = std::move(child);
      return;
    }
  throw std::invalid_argument("[" + name() + ".set_child] no child \"" + key + "\"");
}

std::shared_ptr<Module> Module::child(const std::string& key) const {
  for (const auto& [k, c] : children_)
    if (k == key) return c;
  return nullptr;
}

bool Module::has_parameter(const std::string& key) const {
  for (const auto& [k, a] : params_)
    if (k == key) return true;
  return false;
}

const Array& Module::param(const std::string& key) const {
  for (const auto& [k, a] : params_)
    if (k == key) return a;
  throw std::invalid_argument("[" + name() + "] no parameter \"" + key + "\"");
}

// Unlike update, this compares neither shape nor dtype.
void Module::set_param(const std::string& key, Array value) {
  for (auto& [k, a] : params_)
    if (k == key) {
      a = std::move(value);
      return;
    }
  throw std::invalid_argument("[" + name() + "] no parameter \"" + key + "\"");
}

// Registering a key again replaces its value and keeps its position.
void Module::register_parameter(const std::string& key, Array value) {
  for (auto& [k, a] : params_)
    if (k == key) {
      a = std::move(value);
      return;
    }
  params_.emplace_back(key, std::move(value));
}

void Module::declare_parameter(const std::string& key, const Shape& shape, Dtype dtype) {
  register_parameter(key, Array::empty(shape, dtype));
}

// An empty list returns x itself, and a child without a single-input forward throws.
Array ModuleList::forward(const Array& x) {
  Array y = x;
  for (const auto& [k, m] : children()) y = m->forward(y);
  return y;
}

}  // namespace tensor::nn
