#pragma once
// Typed reads of config.json members, each throwing ModelError naming the member, shared
// by the config functions of the families.

#include "lm/model/ModelConfig.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace lm::detail {

using nlohmann::json;

json parseObject(std::string_view text, const char* fileName);
std::optional<int64_t> optionalInt(const json& j, const char* key);
// Throws when value is above limit.
void checkLimit(const char* key, int64_t value, int64_t limit);
int64_t requiredPositive(const json& j, const char* key);
int64_t requiredCount(const json& j, const char* key, int64_t limit);
std::optional<double> optionalNumber(const json& j, const char* key);
std::optional<double> optionalPositiveNumber(const json& j, const char* key);
std::optional<bool> optionalBool(const json& j, const char* key);

// The expert and latent-attention members of the mixture-of-experts families, read into
// c.moe and c.latent (c's counts already read). Throws ModelError naming a member out of
// range or contradicting another.
void readMixtureOfExperts(const json& j, ModelConfig& c);
void readLatentAttention(const json& j, ModelConfig& c);
// The softmax scale of latent attention (c's rope scaling already read).
float latentAttentionScale(const json& j, const ModelConfig& c);

} // namespace lm::detail
