/*
 * Collects the named tensors of a model folder into one map and looks them up. fromFolder prefers
 * the shards an index names, then the single default file, then whatever .safetensors files lie
 * there; all three routes go through addFile, so a tensor name can enter the map once. Failed
 * reads surface as ModelError.
 */
#include "lm/model/WeightStore.h"

#include "lm/model/ModelError.h"

#include <tensor/safetensors.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace lm {

namespace fs = std::filesystem;

namespace {

void addFile(const fs::path& file, std::map<std::string, tensor::Array>& out)
{
    tensor::SafetensorsContents contents;
    try {
        contents = tensor::load_safetensors(file.string());
    } catch (const std::exception& e) {
        throw ModelError(std::string("cannot read weights: ") + e.what());
    }
    // A repeated name is refused, since otherwise the order of the files would decide which
    // weights win.
    for (auto& [name, array] : contents.arrays) {
        if (out.count(name))
            throw ModelError("tensor '" + name + "' appears in more than one weights file (again in " +
                             file.filename().string() + ")");
        out.emplace(name, std::move(array));
    }
}

std::set<std::string> shardsFromIndex(const fs::path& indexPath)
{
    std::ifstream in(indexPath);
    std::stringstream buffer;
    buffer << in.rdbuf();
    // Parsing without exceptions marks bad input as discarded, so an unreadable or empty index
    // ends in the same error as malformed JSON.
    auto j = nlohmann::json::parse(buffer.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("weight_map") || !j["weight_map"].is_object())
        throw ModelError(indexPath.filename().string() + " has no \"weight_map\" object");
    // An index names a file once per tensor; the set keeps it once, as loading a shard twice would
    // trip addFile's duplicate check.
    std::set<std::string> files;
    for (auto& [tensorName, file] : j["weight_map"].items()) {
        if (!file.is_string())
            throw ModelError(indexPath.filename().string() + " maps '" + tensorName +
                             "' to something that is not a file name");
        const std::string name = file.get<std::string>();
        // Shards live beside the index: no folders, no way out of the model folder.
        if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
            name == "." || name == "..")
            throw ModelError(indexPath.filename().string() +
                             " names a shard outside the model folder: " + name);
        files.insert(name);
    }
    return files;
}

} // namespace

WeightStore WeightStore::fromFolder(const fs::path& dir)
{
    WeightStore store;
    const fs::path index = dir / "model.safetensors.index.json";
    // With an error code, exists does not throw: a path that cannot be examined counts as absent.
    std::error_code ec;
    if (fs::exists(index, ec)) {
        for (const std::string& file : shardsFromIndex(index)) {
            if (!fs::exists(dir / file, ec))
                throw ModelError("weights shard " + file + " named by the index is missing");
            addFile(dir / file, store.m_arrays);
        }
    } else if (fs::exists(dir / "model.safetensors", ec)) {
        addFile(dir / "model.safetensors", store.m_arrays);
    } else {
        std::vector<fs::path> files;
        // A folder that cannot be opened yields no entries and ends in the error below.
        for (const auto& entry : fs::directory_iterator(dir, ec))
            if (entry.path().extension() == ".safetensors")
                files.push_back(entry.path());
        if (files.empty())
            throw ModelError("no .safetensors weights in " + dir.string());
        // Directory order is unspecified; sorting makes the load order, and the file a duplicate
        // error names, repeatable.
        std::sort(files.begin(), files.end());
        for (const auto& file : files)
            addFile(file, store.m_arrays);
    }
    return store;
}

WeightStore WeightStore::fromArrays(std::map<std::string, tensor::Array> arrays)
{
    WeightStore store;
    store.m_arrays = std::move(arrays);
    return store;
}

// The reference points into the map and lasts as long as the entry there.
const tensor::Array& WeightStore::require(const std::string& name) const
{
    auto it = m_arrays.find(name);
    if (it == m_arrays.end())
        throw ModelError("tensor '" + name + "' is missing from the weights");
    return it->second;
}

// For tensors a checkpoint may lack: null instead of an error, with the same lifetime as require.
const tensor::Array* WeightStore::find(const std::string& name) const
{
    auto it = m_arrays.find(name);
    return it == m_arrays.end() ? nullptr : &it->second;
}

size_t WeightStore::totalBytes() const
{
    size_t total = 0;
    for (const auto& [name, array] : m_arrays)
        total += array.nbytes();
    return total;
}

} // namespace lm
