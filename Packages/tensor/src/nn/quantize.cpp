/*
 * Converts a built module tree to quantized layers and hands a thread pool to them. Conversion
 * walks the tree, builds replacements for eligible Linear and Embedding children, and then swaps
 * them in through their parents. The pool reaches only layers that already exist, so it has to be
 * set after conversion.
 */
#include "tensor/nn/quantize.h"

#include <stdexcept>

#include "tensor/nn/Embedding.h"
#include "tensor/nn/Linear.h"
#include "tensor/nn/QuantizedEmbedding.h"
#include "tensor/nn/QuantizedLinear.h"
#include "tensor/quantized.h"

namespace tensor::nn {

void set_thread_pool(Module& root, ThreadPool* pool) {
  root.visit([pool](const std::string&, Module& m) {
    if (auto* q = dynamic_cast<QuantizedLinear*>(&m)) q->set_thread_pool(pool);
    if (auto* e = dynamic_cast<QuantizedEmbedding*>(&m)) e->set_thread_pool(pool);
  });
}

void quantize(Module& root, int group_size, int bits,
              const std::function<bool(const std::string&, Module&)>& filter) {
  check_quantization(group_size, bits, "quantize");
  // Collect first, then replace: replacing while walking would visit the new children.
  std::vector<std::pair<Module*, std::string>> targets;
  std::vector<std::shared_ptr<Module>> replacements;
  root.visit([&](const std::string& path, Module& m) {
    for (const auto& [key, child] : m.children()) {
      const std::string p = path.empty() ? key : path + "." + key;
      auto* lin = dynamic_cast<Linear*>(child.get());
      auto* emb = dynamic_cast<Embedding*>(child.get());
      if (!lin && !emb) continue;
      // With a group size of 64, a last axis of 100 leaves 36 over, so that layer is skipped and
      // keeps its full weight.
      if (child->param("weight").shape(-1) % group_size != 0) continue;
      if (filter && !filter(p, *child)) continue;
      targets.emplace_back(&m, key);
      replacements.push_back(
          lin ? std::shared_ptr<Module>(QuantizedLinear::from_linear(*lin, group_size, bits))
              : std::shared_ptr<Module>(QuantizedEmbedding::from_embedding(*emb, group_size, bits)));
    }
  });
  // Parents are changed after the walk, so no child list is modified while it is being iterated.
  for (size_t i = 0; i < targets.size(); ++i) targets[i].first->set_child(targets[i].second, replacements[i]);
}

}  // namespace tensor::nn
