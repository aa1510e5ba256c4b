#pragma once

// What the vision-language model tests share: a scratch folder, the fixed picture, the
// numpy reference's logits, our own logits and the greedy run checked against numpy.

#include "lm/generate/GenerationLoop.h"
#include "lm/vision/VisionLanguageModel.h"

#include <tensor/ThreadPool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace vision_test {

namespace fs = std::filesystem;

// A folder of its own for each suite (`tag`), removed with everything in it.
struct TempDir {
    fs::path path;
    explicit TempDir(const std::string& tag)
        : path(fs::temp_directory_path() / (tag + "-" + std::to_string(getpid())))
    {
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

// Where the fixed picture puts its disc and how wide its checks are.
struct PictureShapes {
    int64_t discX = 70, discY = 60, discRadiusSquared = 900, check = 16;
};

// A fixed picture with a disc, checks and a gradient, 250 x 150.
inline lm::vision::RgbImage fixedImage(const PictureShapes& s = {})
{
    const int64_t w = 250, h = 150;
    std::vector<uint8_t> px(size_t(w * h * 3));
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            uint8_t* p = &px[size_t((y * w + x) * 3)];
            const bool disc =
                (x - s.discX) * (x - s.discX) + (y - s.discY) * (y - s.discY) < s.discRadiusSquared;
            p[0] = uint8_t(disc ? 230 : x % 256);
            p[1] = uint8_t(disc ? 40 : (y * 3) % 256);
            p[2] = uint8_t(((x / s.check + y / s.check) % 2) ? 200 : 20);
        }
    return lm::vision::rgbImage(w, h, std::move(px));
}

inline void writePpm(const fs::path& path, const lm::vision::RgbImage& image)
{
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << image.width << " " << image.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(image.pixels.data()), std::streamsize(image.pixels.size()));
}

inline std::string idsText(const std::vector<int32_t>& ids)
{
    std::string s;
    for (int32_t id : ids) {
        if (!s.empty())
            s += ' ';
        s += std::to_string(id);
    }
    return s;
}

inline std::vector<float> readFloats(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const auto bytes = fs::file_size(path, ec);
    std::vector<float> v(ec ? 0 : bytes / sizeof(float));
    in.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
    return v;
}

// numpy's logits [tokens, vocab] from a reference `script` for `ids`; `extra` follows the
// script's usual arguments.
inline std::vector<float> referenceLogits(const char* script, const fs::path& model, const fs::path& image,
                                          const std::vector<int32_t>& ids, const std::string& extra = {})
{
    const fs::path out = model / "reference.f32";
    std::string command = std::string("/usr/bin/python3 '") + script + "' '" + model.string() + "' '" +
                          image.string() + "' '" + idsText(ids) + "' '" + out.string() + "'";
    if (!extra.empty())
        command += " " + extra;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return readFloats(out);
}

// The forward pass's extras with the prompt's image rows in place; a family's test adds
// what else its prompt carries.
inline lm::ForwardExtras imageRows(const lm::vision::VisionLanguageModel::Prompt& p)
{
    lm::ForwardExtras extras;
    extras.embeddings = &p.multimodal->embeddings;
    extras.replacedAt = p.multimodal->at;
    return extras;
}

// Our logits of every prompt position in one pass.
inline std::vector<float> promptLogits(const lm::vision::VisionLanguageModel& m,
                                       const lm::vision::VisionLanguageModel::Prompt& p,
                                       const lm::ForwardExtras& extras, tensor::ThreadPool* pool)
{
    lm::KVCache cache = m.model().makeCache();
    const tensor::Array logits = m.model().forward(p.ids, cache, false, pool, &extras);
    return {logits.data<float>(), logits.data<float>() + logits.size()};
}

// The largest magnitude in `v`, at least 1.
inline float maxAbs(const std::vector<float>& v)
{
    float m = 1.0f;
    for (float x : v)
        m = std::max(m, std::abs(x));
    return m;
}

inline float largestDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    float worst = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

// Five greedy tokens through the generation loop, the prompt prefilled `prefillStep` at a time.
inline std::vector<int32_t> greedyTokens(const lm::vision::VisionLanguageModel& model,
                                         const lm::vision::VisionLanguageModel::Prompt& prompt,
                                         tensor::ThreadPool* pool, int prefillStep)
{
    lm::GenerationOptions options;
    options.sampling.temperature = 0;
    options.sampling.repetitionPenalty = 1;
    options.sampling.prefillStepSize = prefillStep;
    options.maxTokens = 5;
    options.pool = pool;
    options.multimodal = &*prompt.multimodal;
    std::vector<int32_t> generated;
    lm::generate(model.model(), prompt.ids, options, [&](const std::vector<int32_t>& g) {
        generated = g;
        return lm::StepAnswer::proceed;
    });
    return generated;
}

// Each generated token is numpy's argmax at its place: `all` holds the reference's logits
// of the prompt and the tokens before it, the first generated one at row `first`.
inline void expectNumpyArgmax(const std::vector<float>& all, size_t vocab, size_t first,
                              const std::vector<int32_t>& generated)
{
    for (size_t k = 0; k < generated.size(); ++k) {
        const float* row = all.data() + (first + k) * vocab;
        EXPECT_EQ(int32_t(std::max_element(row, row + vocab) - row), generated[k]) << "token " << k;
    }
}

} // namespace vision_test
