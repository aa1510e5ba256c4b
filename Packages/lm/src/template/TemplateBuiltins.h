#pragma once

// The operators, filters, tests and methods of the template language, with the meaning
// jinja2 gives them on Python values.

#include "TemplateValue.h"

#include <optional>
#include <string>
#include <vector>

namespace lm::tmpl {

// No string the renderer builds, and no rendering's whole output, may grow past this.
inline constexpr std::size_t kMaxOutputBytes = std::size_t(16) << 20;

// What the builtins need of the renderer that runs them.
class Interpreter {
public:
    virtual ~Interpreter() = default;
    // Throws TemplateError(render) naming the current position.
    [[noreturn]] void fail(const std::string& what) const;
    // Counts work; throws TemplateError(budget) past the limit.
    virtual void step(std::int64_t n) = 0;
    // Throws TemplateError(budget) when a string of `bytes` would be too large.
    virtual void checkSize(std::size_t bytes) = 0;
    virtual Value callValue(const Value& callee, Arguments& args) = 0;
    virtual bool runTest(const std::string& name, const Value& value, std::vector<Value>& args) = 0;

    // The node being evaluated, for error messages.
    const Position* position = nullptr;
};

// The items a for loop visits: a list's items, a dict's keys, a string's characters;
// nothing for undefined.
List iterate(Interpreter& in, const Value& value);

Value getAttribute(Interpreter& in, const Value& object, const std::string& name);
Value getItem(Interpreter& in, const Value& object, const Value& key);
Value slice(Interpreter& in, const Value& object, const std::optional<Value>& start,
            const std::optional<Value>& stop, const std::optional<Value>& stride);
// obj.name(args) for the methods of str, dict and list; nothing when `name` is not one.
std::optional<Value> callMethod(Interpreter& in, const Value& object, const std::string& name,
                                Arguments& args);
Value unaryOp(Interpreter& in, const std::string& op, const Value& value);
Value binaryOp(Interpreter& in, const std::string& op, const Value& left, const Value& right);
Value applyFilter(Interpreter& in, const std::string& name, Value value, Arguments& args);
bool applyTest(Interpreter& in, const std::string& name, const Value& value, std::vector<Value>& args);
Value builtinRange(Interpreter& in, Arguments& args);

} // namespace lm::tmpl
