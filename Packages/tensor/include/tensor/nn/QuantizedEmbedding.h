/*
 * Declares a table kept in quantized form that serves both id lookup and, through as_linear,
 * projection back onto the vocabulary.
 */
#pragma once
// Token embeddings stored quantized.

#include "tensor/nn/Embedding.h"
#include "tensor/nn/Module.h"

namespace tensor {
class ThreadPool;
}

namespace tensor::nn {

// Derives from Module, not Embedding, and as_linear is not virtual, so callers with tied weights
// must hold this concrete type.
class QuantizedEmbedding : public Module {
 public:
  QuantizedEmbedding(int64_t num, int64_t dims, int group_size = 64, int bits = 4, Dtype dtype = float16);
  static std::shared_ptr<QuantizedEmbedding> from_embedding(const Embedding& e, int group_size, int bits);
  std::string name() const override { return "QuantizedEmbedding"; }
  Array forward(const Array& ids) override;  // dequantizes only the rows asked for
  Array as_linear(const Array& x);
  int group_size() const { return group_size_; }
  int bits() const { return bits_; }
  void set_thread_pool(ThreadPool* pool) { pool_ = pool; }

 private:
  int group_size_, bits_;
  // Borrowed, not owned; null means the caller's thread does the work.
  ThreadPool* pool_ = nullptr;
};

}  // namespace tensor::nn
