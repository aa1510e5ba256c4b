#pragma once
// Quantizing a model's layers in place, and handing quantized layers a thread pool.

#include <functional>

#include "tensor/nn/Module.h"

namespace tensor {
class ThreadPool;
}

namespace tensor::nn {

// Hands `pool` to every quantized layer below `root` (null: they run on the caller only).
void set_thread_pool(Module& root, ThreadPool* pool);

// Replaces, in place, every Linear and Embedding below `root` for which filter(path, module)
// holds (default: all whose input size is a multiple of group_size) by its quantized form.
void quantize(Module& root, int group_size = 64, int bits = 4,
              const std::function<bool(const std::string&, Module&)>& filter = {});

}  // namespace tensor::nn
