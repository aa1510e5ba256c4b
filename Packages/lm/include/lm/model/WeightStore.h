#pragma once

#include <tensor/Array.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace lm {

// The tensors of a model folder: model.safetensors, or the shards named by
// model.safetensors.index.json, or every *.safetensors file when there is neither.
// Files are memory-mapped; the arrays point into the maps.
class WeightStore {
public:
    static WeightStore fromFolder(const std::filesystem::path& dir);
    static WeightStore fromArrays(std::map<std::string, tensor::Array> arrays);

    // Throws ModelError naming the tensor when it is absent.
    const tensor::Array& require(const std::string& name) const;
    const tensor::Array* find(const std::string& name) const;
    bool contains(const std::string& name) const { return m_arrays.count(name) != 0; }
    // Bytes of every tensor held.
    size_t totalBytes() const;

private:
    std::map<std::string, tensor::Array> m_arrays;
};

} // namespace lm
