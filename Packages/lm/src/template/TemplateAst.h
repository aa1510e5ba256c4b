#pragma once

// The parsed form of a template: statements holding expressions.

#include "TemplateValue.h"

#include <memory>
#include <string>
#include <vector>

namespace lm::tmpl {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
    enum class Kind {
        literal,     // value
        name,        // name
        list,        // args
        tuple,       // args
        dict,        // args as key, value, key, value...
        attribute,   // args[0] . name
        item,        // args[0] [ args[1] ]
        slice,       // args[0] [ args[1] : args[2] : args[3] ] (null parts omitted)
        call,        // args[0] ( args[1..] , keywords )
        filter,      // name: args[0] | name ( args[1..], keywords )
        test,        // name: args[0] is name args[1..]; negated
        unary,       // op: not, -, +
        binary,      // op: or and == != < > <= >= in notin + - * / // % ** ~
        conditional, // args[1] if args[0] else args[2] (args[2] may be null)
    };
    Kind kind = Kind::literal;
    Position pos;
    Value value;
    std::string name; // name, attribute, filter, test or operator
    bool negated = false;
    std::vector<ExprPtr> args;
    std::vector<std::pair<std::string, ExprPtr>> keywords;
};

struct Stmt;
using Body = std::vector<std::unique_ptr<Stmt>>;

struct MacroParameter {
    std::string name;
    ExprPtr defaultValue; // may be null
};

struct Stmt {
    enum class Kind {
        text,        // text
        output,      // {{ expr }}
        ifElse,      // conditions[i] -> bodies[i]; a last body without condition is the else
        forLoop,     // targets in expr (if filter): bodies[0], else bodies[1]
        set,         // targets (or target.attribute) = expr, or block set with bodies[0]
        macro,       // name(parameters): bodies[0]
        callBlock,   // call(parameters) expr: bodies[0] is the caller
        filterBlock, // filter expr applied to bodies[0]; expr's args[0] is null
        breakLoop,
        continueLoop,
        scope, // bodies[0] as it is (generation blocks)
    };
    Kind kind = Kind::text;
    Position pos;
    std::string text;
    ExprPtr expr;
    ExprPtr filter;
    std::vector<std::string> targets;
    std::string attribute;
    std::vector<ExprPtr> conditions;
    std::vector<Body> bodies;
    std::vector<MacroParameter> parameters;
};

// Parses a template source; throws TemplateError(syntax) naming the line and column.
Body parseTemplate(const std::string& source);

} // namespace lm::tmpl
