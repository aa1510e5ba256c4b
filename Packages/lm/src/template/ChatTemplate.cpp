/*
 * Runs a parsed chat template against JSON values and returns the prompt as segments marked
 * trusted or not. The constructor parses once; render loads both contexts into a global Scope,
 * walks the tree with a fresh Renderer, and cuts the resulting Text where its trust changes.
 * Inside the Renderer, statements write into the top of a stack of buffers, expressions yield
 * Values, and names resolve through a chain of Scopes before the builtins. Step, size and
 * call-depth budgets bound what a template can cost.
 */
#include "lm/template/ChatTemplate.h"

#include "TemplateAst.h"
#include "TemplateBuiltins.h"

#include <ctime>

namespace lm {

using namespace tmpl;

// Defined here so that the syntax tree types stay out of the public header; the tree is const once
// built.
struct ChatTemplate::Program {
    Body body;
};

ChatTemplate::ChatTemplate(const std::string& source)
    : m_program(std::make_unique<const Program>(Program{parseTemplate(source)}))
{
}

// Defaulted here, where Program is complete, because unique_ptr must be able to delete it.
ChatTemplate::~ChatTemplate() = default;
ChatTemplate::ChatTemplate(ChatTemplate&&) noexcept = default;
ChatTemplate& ChatTemplate::operator=(ChatTemplate&&) noexcept = default;

std::string ChatTemplate::join(const std::vector<PromptSegment>& segments)
{
    std::string out;
    for (const PromptSegment& s : segments)
        out += s.text;
    return out;
}

namespace tmpl {

namespace {

// Counted in step: one for each statement, expression node and loop pass, plus whatever else calls
// step.
constexpr std::int64_t kMaxSteps = 1'000'000;
// Each macro call recurses through execute and eval, so this bounds the native stack a
// self-calling macro can use.
constexpr int kMaxCallDepth = 64;

// Thrown through the renderer by break and continue.
enum class Flow { normal, breakLoop, continueLoop };

// A level of names, linked to the enclosing one. Lookup is linear, from the innermost level
// outwards.
struct Scope {
    std::shared_ptr<Scope> parent;
    std::vector<std::pair<std::string, Value>> vars;

    // The pointer can go stale when the scope holding the variable gains another, as vars may
    // reallocate; use it at once.
    const Value* find(const std::string& name) const
    {
        for (const Scope* s = this; s; s = s->parent.get())
            for (const auto& [n, v] : s->vars)
                if (n == name)
                    return &v;
        return nullptr;
    }
    // Writes to this scope alone, even if a parent has the name: a set inside a loop body shadows
    // the outer variable for that pass and leaves it unchanged afterwards. Templates carry state
    // out of loops through a namespace.
    void set(const std::string& name, Value value)
    {
        for (auto& [n, v] : vars)
            if (n == name) {
                v = std::move(value);
                return;
            }
        vars.emplace_back(name, std::move(value));
    }
};

Value fromJson(const nlohmann::ordered_json& j, bool trusted, int depth)
{
    // The value of a context entry has depth 0, so one at depth 64 still converts and its children
    // throw.
    if (depth > 64)
        throw TemplateError(TemplateError::Kind::render, "chat template context is nested too deeply");
    switch (j.type()) {
    case nlohmann::ordered_json::value_t::null:
        return Value(None{});
    case nlohmann::ordered_json::value_t::boolean:
        return Value(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
        return Value(j.get<std::int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned: {
        const auto u = j.get<std::uint64_t>();
        // Values beyond INT64_MAX become doubles and can lose precision: 18446744073709551615
        // turns into 18446744073709551616.
        if (u > std::uint64_t(INT64_MAX))
            return Value(double(u));
        return Value(std::int64_t(u));
    }
    case nlohmann::ordered_json::value_t::number_float:
        return Value(j.get<double>());
    case nlohmann::ordered_json::value_t::string:
        // Each string, and below each key, is marked with the trust of the context it came from;
        // segmentsOf reads the marks at the end.
        return Value(Text(j.get<std::string>(), trusted));
    case nlohmann::ordered_json::value_t::array: {
        List list;
        list.reserve(j.size());
        for (const auto& item : j)
            list.push_back(fromJson(item, trusted, depth + 1));
        return Value(std::move(list));
    }
    case nlohmann::ordered_json::value_t::object: {
        auto dict = std::make_shared<Dict>();
        // Pushes without a lookup, as the keys of a parsed object are already distinct;
        // ordered_json keeps them in insertion order.
        for (const auto& [k, v] : j.items())
            dict->items.emplace_back(Value(Text(k, trusted)), fromJson(v, trusted, depth + 1));
        return Value(std::move(dict));
    }
    default:
        return Value::undefined();
    }
}

// Walks the tree for a single render. Its budgets and buffers are not reset, so run is meant for
// one call per object.
class Renderer : public Interpreter {
public:
    Renderer() { m_outputs.emplace_back(); }

    Text run(const Body& body, std::shared_ptr<Scope> globals)
    {
        execute(body, globals);
        return std::move(m_outputs.back());
    }

    // ---- Interpreter ----

    void step(std::int64_t n) override
    {
        // n lets a caller charge a bulk operation at once. Nested calls and loops all draw on this
        // one budget.
        m_steps += n;
        if (m_steps > kMaxSteps)
            throw TemplateError(TemplateError::Kind::budget,
                                "chat template took more than " + std::to_string(kMaxSteps) +
                                    " steps; it is stopped so that it cannot run forever");
    }

    void checkSize(std::size_t bytes) override
    {
        if (bytes > kMaxOutputBytes)
            throw TemplateError(TemplateError::Kind::budget, "chat template output grew over " +
                                                                 std::to_string(kMaxOutputBytes) + " bytes");
    }

    Value callValue(const Value& callee, Arguments& args) override
    {
        if (!callee.isCallable()) {
            if (callee.isUndefined())
                fail("'" + std::get<Undefined>(callee.v).name + "' is undefined and cannot be called");
            fail("'" + typeName(callee) + "' object is not callable");
        }
        if (++m_callDepth > kMaxCallDepth)
            throw TemplateError(TemplateError::Kind::budget, "chat template calls nest deeper than " +
                                                                 std::to_string(kMaxCallDepth) + " levels");
        // Lowers the depth on return and when call throws alike.
        struct Leave {
            int& depth;
            ~Leave() { --depth; }
        } leave{m_callDepth};
        return callee.callable().call(*this, args);
    }

    bool runTest(const std::string& name, const Value& value, std::vector<Value>& args) override
    {
        return applyTest(*this, name, value, args);
    }

private:
    // ---- statements ----

    Flow execute(const Body& body, const std::shared_ptr<Scope>& scope)
    {
        // A break or continue is a return value, not an exception: it ends this body and is handed
        // up for executeFor to take.
        for (const auto& stmt : body) {
            const Flow flow = execute(*stmt, scope);
            if (flow != Flow::normal)
                return flow;
        }
        return Flow::normal;
    }

    void write(const Text& text)
    {
        Text& out = m_outputs.back();
        // Counts all buffers together, so captured text counts again when its result is written:
        // 10 bytes inside a filter block that keeps the length cost 20. The check comes before the
        // append, so refused text is not copied.
        m_written += text.size();
        checkSize(m_written);
        out.append(text);
    }

    Flow execute(const Stmt& s, const std::shared_ptr<Scope>& scope)
    {
        step(1);
        position = &s.pos;
        switch (s.kind) {
        case Stmt::Kind::text:
            write(Text(s.text));
            return Flow::normal;
        case Stmt::Kind::output:
            write(toText(eval(*s.expr, *scope)));
            return Flow::normal;
        case Stmt::Kind::ifElse:
            // A body beyond the conditions is the else: with two conditions and three bodies, the
            // third runs without a test.
            for (std::size_t i = 0; i < s.bodies.size(); ++i) {
                if (i < s.conditions.size() && !truthy(eval(*s.conditions[i], *scope)))
                    continue;
                return execute(s.bodies[i], scope);
            }
            return Flow::normal;
        case Stmt::Kind::forLoop:
            return executeFor(s, scope);
        case Stmt::Kind::set:
            executeSet(s, scope);
            return Flow::normal;
        case Stmt::Kind::macro:
            scope->set(s.targets[0], makeMacro(s, scope, s.targets[0]));
            return Flow::normal;
        case Stmt::Kind::callBlock: {
            // The block's body becomes a macro called caller, which the callee can invoke to
            // render it in place.
            const Value caller = makeMacro(s, scope, "caller");
            const Expr& call = *s.expr;
            Value callee = eval(*call.args[0], *scope);
            Arguments args = evalArguments(call, *scope, 1);
            args.keywords.emplace_back("caller", caller);
            // eval moves position to the operands, so it is set back before the step that can
            // fail; the cases of eval do the same.
            position = &s.pos;
            write(toText(callValue(callee, args)));
            return Flow::normal;
        }
        case Stmt::Kind::filterBlock: {
            // Redirects the body's writes into a buffer of its own, filters that, and writes the
            // result to the one below.
            m_outputs.emplace_back();
            // After a break inside the block, the text written so far is still filtered and output
            // before the flow is handed on.
            const Flow flow = execute(s.bodies[0], scope);
            Value body(std::move(m_outputs.back()));
            m_outputs.pop_back();
            write(toText(applyFilterChain(*s.filter, std::move(body), *scope)));
            return flow;
        }
        case Stmt::Kind::breakLoop:
            return Flow::breakLoop;
        case Stmt::Kind::continueLoop:
            return Flow::continueLoop;
        case Stmt::Kind::scope:
            return execute(s.bodies[0], scope);
        }
        return Flow::normal;
    }

    void assign(Scope& scope, const std::vector<std::string>& targets, Value value)
    {
        // One name takes the value whole, even a list; several names unpack it, and the counts
        // must match: two items fit k, v but three fail.
        if (targets.size() == 1) {
            scope.set(targets[0], std::move(value));
            return;
        }
        const List items = iterate(*this, value);
        if (items.size() != targets.size())
            fail("cannot unpack " + std::to_string(items.size()) + " values into " +
                 std::to_string(targets.size()) + " names");
        for (std::size_t i = 0; i < targets.size(); ++i)
            scope.set(targets[i], items[i]);
    }

    void executeSet(const Stmt& s, const std::shared_ptr<Scope>& scope)
    {
        Value value;
        // Either an assigned expression, or the block form, whose body is captured as text and
        // optionally filtered.
        if (s.expr) {
            value = eval(*s.expr, *scope);
        } else {
            m_outputs.emplace_back();
            execute(s.bodies[0], scope);
            value = Value(std::move(m_outputs.back()));
            m_outputs.pop_back();
            if (s.filter)
                value = applyFilterChain(*s.filter, std::move(value), *scope);
        }
        if (!s.attribute.empty()) {
            // find searches the parents too, and the dict is shared, so this reaches a namespace
            // created outside the loop. Plain dicts are refused.
            const Value* target = scope->find(s.targets[0]);
            if (!target || !target->isDict() || !target->dict().isNamespace)
                fail("cannot assign attribute '" + s.attribute + "' of '" + s.targets[0] +
                     "': it is not a namespace");
            target->dict().set(Value(Text(s.attribute)), std::move(value));
            return;
        }
        assign(*scope, s.targets, std::move(value));
    }

    Flow executeFor(const Stmt& s, const std::shared_ptr<Scope>& scope)
    {
        const Value iterable = eval(*s.expr, *scope);
        List items = iterate(*this, iterable);
        // Filtering comes first so that loop.length, loop.last and the neighbours count only kept
        // items: of 1 to 5 with x > 2, length is 3. The probe scope keeps the trial names out of
        // the surrounding scope.
        if (s.filter) {
            List kept;
            for (Value& item : items) {
                auto probe = std::make_shared<Scope>();
                probe->parent = scope;
                assign(*probe, s.targets, item);
                if (truthy(eval(*s.filter, *probe)))
                    kept.push_back(std::move(item));
            }
            items = std::move(kept);
        }
        // Also reached when the filter kept nothing; the second body is the loop's else. A break
        // does not lead here.
        if (items.empty()) {
            if (s.bodies.size() > 1)
                return execute(s.bodies[1], scope);
            return Flow::normal;
        }
        const std::int64_t n = std::int64_t(items.size());
        // One loop object that advances, as jinja2's does.
        auto loop = std::make_shared<Dict>();
        // cycle captures just this counter. Capturing the loop dict, which holds cycle, would form
        // a reference cycle that is not freed.
        auto index = std::make_shared<std::int64_t>(0);
        auto cycle = std::make_shared<Callable>();
        cycle->name = "cycle";
        cycle->call = [index](Interpreter& in, Arguments& args) -> Value {
            if (args.positional.empty())
                in.fail("loop.cycle() needs at least one value");
            // In the fourth pass, index 3, a cycle over two values gives 3 % 2 = 1, the second.
            return args.positional[std::size_t(*index) % args.positional.size()];
        };
        // The order is fixed: the code below fills the slots by number, so a new key goes at the
        // end.
        for (const char* key : {"index", "index0", "revindex", "revindex0", "first", "last", "length",
                                "depth", "depth0", "previtem", "nextitem", "cycle"})
            loop->items.emplace_back(Value(key), Value());
        // These slots stay the same from pass to pass and are set once.
        loop->items[6].second = Value(n);
        loop->items[7].second = Value(1);
        loop->items[8].second = Value(0);
        loop->items[11].second = Value(std::shared_ptr<const Callable>(std::move(cycle)));
        const Value loopValue(loop);
        for (std::int64_t i = 0; i < n; ++i) {
            step(1);
            *index = i;
            // With three items the first pass has index 1, index0 0, revindex 3 and revindex0 2.
            auto& f = loop->items;
            f[0].second = Value(i + 1);
            f[1].second = Value(i);
            f[2].second = Value(n - i);
            f[3].second = Value(n - i - 1);
            f[4].second = Value(i == 0);
            f[5].second = Value(i == n - 1);
            f[9].second = i > 0 ? items[std::size_t(i - 1)] : Value::undefined("previtem");
            f[10].second = i + 1 < n ? items[std::size_t(i + 1)] : Value::undefined("nextitem");
            // A new scope each pass, so names set in one pass are not seen in the next.
            auto iteration = std::make_shared<Scope>();
            iteration->parent = scope;
            iteration->vars.emplace_back("loop", loopValue);
            assign(*iteration, s.targets, items[std::size_t(i)]);
            const Flow flow = execute(s.bodies[0], iteration);
            // A continue needs no case: the body has already stopped and the next pass starts.
            if (flow == Flow::breakLoop)
                break;
        }
        return Flow::normal;
    }

    Value makeMacro(const Stmt& s, const std::shared_ptr<Scope>& closure, const std::string& name)
    {
        // The callable keeps raw pointers to the renderer and to the statement, so it is valid
        // only during this render; run hands out text, not Values.
        auto callable = std::make_shared<Callable>();
        callable->name = name;
        const Stmt* def = &s;
        std::weak_ptr<Scope> weakClosure = closure; // a macro stored in its own scope must not keep it alive
        callable->call = [this, def, weakClosure, name](Interpreter&, Arguments& args) -> Value {
            // If the defining scope is gone, lock gives null and the frame has no parent: a macro
            // made in a loop pass, kept in a namespace and called afterwards sees its parameters
            // and the builtins, but no outer names.
            auto closureScope = weakClosure.lock();
            auto frame = std::make_shared<Scope>();
            frame->parent = closureScope;
            std::vector<bool> bound(def->parameters.size(), false);
            for (std::size_t i = 0; i < args.positional.size(); ++i) {
                if (i >= def->parameters.size())
                    fail("macro '" + name + "' takes at most " + std::to_string(def->parameters.size()) +
                         " arguments");
                frame->set(def->parameters[i].name, args.positional[i]);
                bound[i] = true;
            }
            for (auto& [key, value] : args.keywords) {
                bool found = false;
                for (std::size_t i = 0; i < def->parameters.size(); ++i)
                    if (def->parameters[i].name == key) {
                        frame->set(key, value);
                        bound[i] = found = true;
                    }
                if (!found) {
                    // A call block passes caller whether or not the macro declares it.
                    if (key != "caller")
                        fail("macro '" + name + "' has no parameter '" + key + "'");
                    frame->set(key, value);
                }
            }
            for (std::size_t i = 0; i < def->parameters.size(); ++i) {
                if (bound[i])
                    continue;
                const MacroParameter& p = def->parameters[i];
                // Defaults are evaluated at each call, in the macro's frame and after the given
                // arguments are set, so b = a can use parameter a.
                frame->set(p.name, p.defaultValue ? eval(*p.defaultValue, *frame) : Value::undefined(p.name));
            }
            // The body moves position and writes text: the caller gets its place back, and the
            // captured text becomes the call's value.
            const Position* saved = position;
            m_outputs.emplace_back();
            execute(def->bodies[0], frame);
            Text out = std::move(m_outputs.back());
            m_outputs.pop_back();
            position = saved;
            return Value(std::move(out));
        };
        return Value(std::shared_ptr<const Callable>(std::move(callable)));
    }

    // ---- expressions ----

    Arguments evalArguments(const Expr& e, Scope& scope, std::size_t first)
    {
        // first skips the leading operands the caller evaluates itself, such as the callee or the
        // filter input.
        Arguments args;
        for (std::size_t i = first; i < e.args.size(); ++i)
            args.positional.push_back(eval(*e.args[i], scope));
        for (const auto& [name, expr] : e.keywords)
            args.keywords.emplace_back(name, eval(*expr, scope));
        return args;
    }

    Value applyFilterChain(const Expr& f, Value input, Scope& scope)
    {
        // The chain nests as filter(filter(null)); the innermost takes `input`.
        Value value = f.args[0] ? applyFilterChain(*f.args[0], std::move(input), scope) : std::move(input);
        // For trim then upper, upper is the outer node: the recursion has run trim before upper's
        // arguments are evaluated.
        Arguments args = evalArguments(f, scope, 1);
        position = &f.pos;
        return applyFilter(*this, f.name, std::move(value), args);
    }

    Value eval(const Expr& e, Scope& scope)
    {
        step(1);
        position = &e.pos;
        switch (e.kind) {
        case Expr::Kind::literal:
            return e.value;
        case Expr::Kind::name: {
            // Template and context names win over builtins, so a variable called range hides the
            // function.
            if (const Value* v = scope.find(e.name))
                return *v;
            if (const Value builtin = global(e.name); !builtin.isUndefined())
                return builtin;
            return Value::undefined(e.name);
        }
        case Expr::Kind::list:
        case Expr::Kind::tuple: {
            List list;
            for (const auto& item : e.args)
                list.push_back(eval(*item, scope));
            return e.kind == Expr::Kind::tuple ? Value::tuple(std::move(list)) : Value(std::move(list));
        }
        case Expr::Kind::dict: {
            auto dict = std::make_shared<Dict>();
            for (std::size_t i = 0; i + 1 < e.args.size(); i += 2) {
                // Keys and values alternate in args. The key goes into a local first because C++
                // leaves the evaluation order of function arguments open.
                Value key = eval(*e.args[i], scope);
                dict->set(std::move(key), eval(*e.args[i + 1], scope));
            }
            return Value(std::move(dict));
        }
        case Expr::Kind::attribute: {
            const Value object = eval(*e.args[0], scope);
            position = &e.pos;
            return getAttribute(*this, object, e.name);
        }
        case Expr::Kind::item: {
            const Value object = eval(*e.args[0], scope);
            const Value key = eval(*e.args[1], scope);
            position = &e.pos;
            return getItem(*this, object, key);
        }
        case Expr::Kind::slice: {
            const Value object = eval(*e.args[0], scope);
            // An omitted bound stays empty, which slice can tell from a bound that evaluated to
            // none.
            std::optional<Value> parts[3];
            for (int i = 0; i < 3; ++i)
                if (e.args[std::size_t(i) + 1])
                    parts[i] = eval(*e.args[std::size_t(i) + 1], scope);
            position = &e.pos;
            return slice(*this, object, parts[0], parts[1], parts[2]);
        }
        case Expr::Kind::call: {
            const Expr& calleeExpr = *e.args[0];
            if (calleeExpr.kind == Expr::Kind::attribute) {
                // obj.method(...): the methods of str, dict and list that templates call.
                const Value object = eval(*calleeExpr.args[0], scope);
                Arguments args = evalArguments(e, scope, 1);
                position = &e.pos;
                // Builtin methods come first; without a result the call falls back to a stored
                // value, such as a macro kept in a namespace.
                if (auto result = callMethod(*this, object, calleeExpr.name, args))
                    return *result;
                return callValue(getAttribute(*this, object, calleeExpr.name), args);
            }
            const Value callee = eval(calleeExpr, scope);
            Arguments args = evalArguments(e, scope, 1);
            position = &e.pos;
            // Caught before callValue so that the message can use the name written in the
            // template.
            if (callee.isUndefined())
                fail("'" + (calleeExpr.kind == Expr::Kind::name ? calleeExpr.name : std::string("value")) +
                     "' is undefined and cannot be called");
            return callValue(callee, args);
        }
        case Expr::Kind::filter: {
            Value value = eval(*e.args[0], scope);
            Arguments args = evalArguments(e, scope, 1);
            position = &e.pos;
            return applyFilter(*this, e.name, std::move(value), args);
        }
        case Expr::Kind::test: {
            const Value value = eval(*e.args[0], scope);
            Arguments args = evalArguments(e, scope, 1);
            position = &e.pos;
            const bool result = applyTest(*this, e.name, value, args.positional);
            return Value(result != e.negated);
        }
        case Expr::Kind::unary: {
            const Value value = eval(*e.args[0], scope);
            position = &e.pos;
            if (e.name == "not")
                return Value(!truthy(value));
            return unaryOp(*this, e.name, value);
        }
        case Expr::Kind::binary: {
            if (e.name == "and" || e.name == "or") {
                Value left = eval(*e.args[0], scope);
                // Both operators return an operand, not a bool, and skip the right side when the
                // left decides: with a falsy a, a or b gives b, while a and b gives a.
                if (truthy(left) == (e.name == "or"))
                    return left;
                return eval(*e.args[1], scope);
            }
            const Value left = eval(*e.args[0], scope);
            const Value right = eval(*e.args[1], scope);
            position = &e.pos;
            return binaryOp(*this, e.name, left, right);
        }
        case Expr::Kind::conditional:
            if (truthy(eval(*e.args[0], scope)))
                return eval(*e.args[1], scope);
            // Without an else part args[2] is null and the result is undefined.
            if (e.args[2])
                return eval(*e.args[2], scope);
            return Value::undefined();
        }
        return Value::undefined();
    }

    Value global(const std::string& name)
    {
        auto make = [](const char* n, std::function<Value(Interpreter&, Arguments&)> fn) {
            auto c = std::make_shared<Callable>();
            c->name = n;
            c->call = std::move(fn);
            return Value(std::shared_ptr<const Callable>(std::move(c)));
        };
        if (name == "range")
            return make("range", builtinRange);
        if (name == "namespace")
            return make("namespace", [](Interpreter& in, Arguments& args) {
                auto ns = std::make_shared<Dict>();
                // The flag is what executeSet asks for before it assigns an attribute.
                ns->isNamespace = true;
                for (const Value& p : args.positional) {
                    if (!p.isDict())
                        in.fail("namespace() takes a mapping or keyword arguments");
                    for (const auto& [k, v] : p.dict().items)
                        ns->set(k, v);
                }
                for (auto& [k, v] : args.keywords)
                    ns->set(Value(Text(k)), v);
                return Value(std::move(ns));
            });
        if (name == "dict")
            return make("dict", [](Interpreter& in, Arguments& args) {
                auto d = std::make_shared<Dict>();
                for (const Value& p : args.positional) {
                    if (!p.isDict())
                        in.fail("dict() takes a mapping or keyword arguments");
                    for (const auto& [k, v] : p.dict().items)
                        d->set(k, v);
                }
                for (auto& [k, v] : args.keywords)
                    d->set(Value(Text(k)), v);
                return Value(std::move(d));
            });
        if (name == "raise_exception")
            return make("raise_exception", [](Interpreter&, Arguments& args) -> Value {
                const std::string message =
                    args.positional.empty() ? std::string() : toText(args.positional[0]).str();
                // A Kind of its own lets callers tell a template's deliberate refusal from a
                // rendering fault.
                throw TemplateError(TemplateError::Kind::raised, "chat template raised an error: " + message);
            });
        if (name == "strftime_now")
            return make("strftime_now", [](Interpreter& in, Arguments& args) {
                if (args.positional.empty() || !args.positional[0].isString())
                    in.fail("strftime_now() takes a format string");
                const std::time_t now = std::time(nullptr);
                std::tm local{};
                localtime_r(&now, &local);
                char buf[256];
                // strftime returns 0 when the result and its terminator exceed the 256 bytes,
                // which gives an empty text.
                const std::size_t n =
                    std::strftime(buf, sizeof buf, args.positional[0].text().str().c_str(), &local);
                return Value(Text(std::string(buf, n)));
            });
        return Value::undefined(name);
    }

    // Writes go to the top; the bottom one is the template's output.
    std::vector<Text> m_outputs;
    std::size_t m_written = 0;
    std::int64_t m_steps = 0;
    int m_callDepth = 0;
};

std::vector<PromptSegment> segmentsOf(const Text& text)
{
    std::vector<PromptSegment> out;
    // Splits at each change of trust: trusted ab followed by untrusted cd gives two segments, and
    // empty text gives none. Joining the segments restores the text.
    const std::string& s = text.str();
    for (std::size_t i = 0; i < s.size();) {
        const bool trusted = text.trustedAt(i);
        std::size_t j = i + 1;
        while (j < s.size() && text.trustedAt(j) == trusted)
            ++j;
        out.push_back({s.substr(i, j - i), trusted});
        i = j;
    }
    return out;
}

} // namespace

} // namespace tmpl

std::vector<PromptSegment> ChatTemplate::render(const nlohmann::ordered_json& context,
                                                const nlohmann::ordered_json& trustedContext) const
{
    auto globals = std::make_shared<Scope>();
    auto load = [&](const nlohmann::ordered_json& j, bool trusted) {
        if (j.is_null())
            return;
        if (!j.is_object())
            throw TemplateError(TemplateError::Kind::render, "chat template context must be an object");
        for (const auto& [k, v] : j.items())
            globals->set(k, fromJson(v, trusted, 0));
    };
    // The trusted context is loaded second: a name in both takes the trusted value whole, without
    // merging.
    load(context, false);
    load(trustedContext, true);
    Renderer renderer;
    return segmentsOf(renderer.run(m_program->body, globals));
}

} // namespace lm
