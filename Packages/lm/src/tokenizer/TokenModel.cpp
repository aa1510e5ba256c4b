#include "TokenModel.h"

#include "BpeModel.h"
#include "UnigramModel.h"

namespace lm {

std::unique_ptr<TokenModel> makeTokenModel(const json_fields::Json& j, const std::string& path)
{
    using namespace json_fields;
    object(j, path);
    // Older files leave out the type of a BPE model.
    const std::string type = has(j, "type") ? stringMember(j, "type", path) : (has(j, "merges") ? "BPE" : "");
    if (type == "BPE")
        return std::make_unique<BpeModel>(j, path);
    if (type == "Unigram")
        return std::make_unique<UnigramModel>(j, path);
    fail(join(path, "type"), "unknown model \"" + type + "\"");
}

} // namespace lm
