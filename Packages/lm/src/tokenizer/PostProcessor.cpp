#include "PostProcessor.h"

namespace lm {

namespace {

using namespace json_fields;

class Template : public PostProcessor {
public:
    Template(const Json& j, const std::string& path)
    {
        const std::string specialsPath = join(path, "special_tokens");
        const Json& specials =
            has(j, "special_tokens") ? object(j.at("special_tokens"), specialsPath) : Json::object();
        const std::string singlePath = join(path, "single");
        const Json& single = array(member(j, "single", path), singlePath);
        for (std::size_t i = 0; i < single.size(); ++i) {
            const std::string at = index(singlePath, i);
            const Json& item = object(single[i], at);
            if (has(item, "Sequence")) {
                m_items.push_back({});
                continue;
            }
            if (!has(item, "SpecialToken"))
                fail(at, "expected \"SpecialToken\" or \"Sequence\"");
            const std::string name = stringMember(object(item.at("SpecialToken"), join(at, "SpecialToken")),
                                                  "id", join(at, "SpecialToken"));
            if (!specials.contains(name))
                fail(specialsPath, "\"" + name + "\" is missing");
            const std::string idsPath = join(join(specialsPath, name), "ids");
            const Json& ids = array(
                member(object(specials.at(name), join(specialsPath, name)), "ids", join(specialsPath, name)),
                idsPath);
            Item entry{true, {}};
            for (std::size_t k = 0; k < ids.size(); ++k)
                entry.ids.push_back(tokenId(ids[k], index(idsPath, k)));
            m_items.push_back(std::move(entry));
        }
    }
    void apply(std::vector<std::int32_t>& ids) const override
    {
        std::vector<std::int32_t> out;
        for (const Item& item : m_items) {
            if (item.special)
                out.insert(out.end(), item.ids.begin(), item.ids.end());
            else
                out.insert(out.end(), ids.begin(), ids.end());
        }
        ids = std::move(out);
    }

private:
    struct Item {
        bool special = false; // false: the text's own ids
        std::vector<std::int32_t> ids;
    };
    std::vector<Item> m_items;
};

class Framing : public PostProcessor {
public:
    Framing(const Json& j, const std::string& path)
        : m_cls(pairId(member(j, "cls", path), join(path, "cls"))),
          m_sep(pairId(member(j, "sep", path), join(path, "sep")))
    {
    }
    void apply(std::vector<std::int32_t>& ids) const override
    {
        ids.insert(ids.begin(), m_cls);
        ids.push_back(m_sep);
    }

private:
    static std::int32_t pairId(const Json& j, const std::string& path)
    {
        if (!j.is_array() || j.size() != 2)
            fail(path, "expected [token, id]");
        return tokenId(j[1], index(path, 1));
    }
    std::int32_t m_cls;
    std::int32_t m_sep;
};

class Nothing : public PostProcessor {
public:
    void apply(std::vector<std::int32_t>&) const override {}
};

class Sequence : public PostProcessor {
public:
    explicit Sequence(std::vector<std::unique_ptr<PostProcessor>> steps) : m_steps(std::move(steps)) {}
    void apply(std::vector<std::int32_t>& ids) const override
    {
        for (const auto& step : m_steps)
            step->apply(ids);
    }

private:
    std::vector<std::unique_ptr<PostProcessor>> m_steps;
};

} // namespace

std::unique_ptr<PostProcessor> makePostProcessor(const Json& j, const std::string& path)
{
    if (j.is_null())
        return nullptr;
    const std::string type = typeOf(j, path);
    if (type == "TemplateProcessing")
        return std::make_unique<Template>(j, path);
    if (type == "BertProcessing" || type == "RobertaProcessing")
        return std::make_unique<Framing>(j, path);
    if (type == "ByteLevel")
        return std::make_unique<Nothing>();
    if (type == "Sequence") {
        const std::string listPath = join(path, "processors");
        const Json& list = array(member(j, "processors", path), listPath);
        std::vector<std::unique_ptr<PostProcessor>> steps;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (auto step = makePostProcessor(list[i], index(listPath, i)))
                steps.push_back(std::move(step));
        }
        return std::make_unique<Sequence>(std::move(steps));
    }
    fail(join(path, "type"), "unknown post-processor \"" + type + "\"");
}

} // namespace lm
