#pragma once

// Values of the template language, with Python's meaning (jinja2 runs on Python and the
// published templates rely on its str(), repr(), comparisons and string methods).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lm::tmpl {

// Where a node starts in the template source, 1-based.
struct Position {
    int line = 1;
    int column = 1;
};

// Text that remembers, byte by byte, which characters came from untrusted data. An
// empty mask means every byte is trusted.
class Text {
public:
    Text() = default;
    explicit Text(std::string s, bool trusted = true) : m_s(std::move(s))
    {
        if (!trusted && !m_s.empty())
            m_mask.assign(m_s.size(), 1);
    }
    const std::string& str() const { return m_s; }
    std::size_t size() const { return m_s.size(); }
    bool empty() const { return m_s.empty(); }
    bool trustedAt(std::size_t i) const { return m_mask.empty() || m_mask[i] == 0; }
    bool allTrusted() const { return m_mask.empty(); }

    void append(const Text& other);
    void append(std::string_view s, bool trusted = true);
    Text substr(std::size_t begin, std::size_t end) const;

private:
    std::string m_s;
    std::string m_mask; // one byte a character byte: 1 = untrusted
};

struct Value;
using List = std::vector<Value>;
struct Dict;
class Interpreter;
struct Callable;

struct Undefined {
    std::string name; // what was looked up, for error messages
};
struct None {};

struct Value {
    std::variant<Undefined, None, bool, std::int64_t, double, Text, std::shared_ptr<const List>,
                 std::shared_ptr<Dict>, std::shared_ptr<const Callable>>
        v;
    bool isTuple = false; // a list that prints as a Python tuple

    Value() = default;
    Value(None) : v(None{}) {}
    Value(bool b) : v(b) {}
    Value(std::int64_t i) : v(i) {}
    Value(int i) : v(std::int64_t(i)) {}
    Value(double d) : v(d) {}
    Value(Text t) : v(std::move(t)) {}
    Value(const char* s) : v(Text(s)) {}
    Value(List l) : v(std::make_shared<const List>(std::move(l))) {}
    Value(std::shared_ptr<Dict> d) : v(std::move(d)) {}
    Value(std::shared_ptr<const Callable> c) : v(std::move(c)) {}
    static Value undefined(std::string name = {}) { return Value(Undefined{std::move(name)}); }
    static Value tuple(List l)
    {
        Value v(std::move(l));
        v.isTuple = true;
        return v;
    }

    bool isUndefined() const { return std::holds_alternative<Undefined>(v); }
    bool isNone() const { return std::holds_alternative<None>(v); }
    bool isBool() const { return std::holds_alternative<bool>(v); }
    bool isInt() const { return std::holds_alternative<std::int64_t>(v); }
    bool isFloat() const { return std::holds_alternative<double>(v); }
    bool isNumber() const { return isInt() || isFloat(); }
    bool isString() const { return std::holds_alternative<Text>(v); }
    bool isList() const { return std::holds_alternative<std::shared_ptr<const List>>(v); }
    bool isDict() const { return std::holds_alternative<std::shared_ptr<Dict>>(v); }
    bool isCallable() const { return std::holds_alternative<std::shared_ptr<const Callable>>(v); }

    const Text& text() const { return std::get<Text>(v); }
    const List& list() const { return *std::get<std::shared_ptr<const List>>(v); }
    Dict& dict() const { return *std::get<std::shared_ptr<Dict>>(v); }
    const Callable& callable() const { return *std::get<std::shared_ptr<const Callable>>(v); }
    double number() const { return isInt() ? double(std::get<std::int64_t>(v)) : std::get<double>(v); }
    std::int64_t integer() const { return std::get<std::int64_t>(v); }

private:
    explicit Value(Undefined u) : v(std::move(u)) {}
};

// An insertion-ordered mapping, as Python's dict. A namespace() is a dict whose
// attributes the template may assign.
struct Dict {
    std::vector<std::pair<Value, Value>> items;
    bool isNamespace = false;

    const Value* find(const Value& key) const;
    void set(Value key, Value value);
};

// Arguments of a call: positional, then keyword.
struct Arguments {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> keywords;
};

struct Callable {
    std::string name;
    std::function<Value(Interpreter&, Arguments&)> call;
};

// Python's truth value of `value`.
bool truthy(const Value& value);
// Python's ==, with 1 == 1.0 and True == 1.
bool equals(const Value& a, const Value& b);
// Python's type name, for error messages.
std::string typeName(const Value& value);
// str(value); strings keep their trust marks, and so do the strings inside a list or dict.
Text toText(const Value& value);
// repr(value).
Text repr(const Value& value);
// The float as Python's repr writes it.
std::string formatFloat(double d);

} // namespace lm::tmpl
