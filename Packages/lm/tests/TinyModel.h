#pragma once
// Small random models of each family written to a folder, for the model tests.

#include <filesystem>
#include <string>

namespace lmtest {

enum class WeightFormat { bfloat16, float16, q4, q8, q3, q6 };

struct TinyFamily {
    std::string name;       // label in test output
    std::string configJson; // members added to the shared shape members
    bool qkNorm = false;
    bool sandwich = false;
    bool fused = false;
    bool bias = false;
    bool tied = false;
    bool gemma = false; // norms around 0 (they scale by 1 + w)
    int headDim = 16;
    // Empty: the llama tensor layout above. Otherwise the family whose own tensor names and
    // config members are written (qwen, phi, starcoder2, gpt_bigcode, gpt2, cohere, olmo,
    // olmo2, internlm2, openelm, gpt_neox, stablelm).
    std::string layout = {};
    int kvHeads = 2;
};

const char* formatName(WeightFormat format);
// The packed width of a quantized format; 0 for a float one.
int formatBits(WeightFormat format);

// Writes config.json and safetensors weights (in two shards with an index when
// `sharded`). Shapes: hidden 64, 2..3 layers, 4 heads, 2 KV heads (or kvHeads), vocab 80.
// Matrices whose width the group size does not divide stay dense, as MLX leaves them.
void writeTinyModel(const std::filesystem::path& dir, const TinyFamily& family, WeightFormat format,
                    bool sharded = false, unsigned seed = 1);

} // namespace lmtest
