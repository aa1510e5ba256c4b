// Feeds arbitrary bytes to the safetensors parser: it must succeed or throw
// std::runtime_error, never crash.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "tensor/ops.h"
#include "tensor/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto owner = std::make_shared<int>(0);  // borrow the fuzzer's buffer (zero-copy path)
    tensor::SafetensorsContents c = tensor::load_safetensors_from_memory(data, size, owner);
    for (auto& [key, a] : c.arrays) {
      if (a.size() <= 4096) (void)tensor::sum(tensor::astype(a, tensor::float32));
    }
  } catch (const std::runtime_error&) {
    // The one way a bad file is reported (naming it and the tensor); anything else that
    // escapes the parser, std::invalid_argument included, is a finding.
  }
  return 0;
}
