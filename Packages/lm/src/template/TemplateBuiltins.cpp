/*
 * Carries out the operators, slices, methods, filters and tests that templates apply to a Value.
 * binaryOp, unaryOp, getItem, getAttribute and slice work on expressions, while applyFilter and
 * applyTest choose their work by name and lean on the same callMethod, compare, arithmetic and
 * iterate, so a rule such as how an undefined value iterates is kept in one place. Strings are
 * walked by character but addressed by byte offset, and pieces cut from a Text carry its
 * per-character trust marks along. Problems are reported through Interpreter::fail, which throws,
 * and larger work is announced to the interpreter with step() and checkSize().
 */
#include "TemplateBuiltins.h"

#include "lm/template/ChatTemplate.h"
#include "lm/tokenizer/Utf8.h"

#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace lm::tmpl {

namespace {

// jinja2's sandbox refuses larger ranges.
constexpr std::int64_t kMaxRange = 100000;

// Follows Python's idea of whitespace rather than C's isspace(): 28 to 31, 0x85, 0xA0 and the wide
// Unicode spaces count too. strip(), split(), isspace and the title filter share it, so a change
// here moves all of them.
bool isPySpace(char32_t c)
{
    return (c >= 9 && c <= 13) || (c >= 28 && c <= 32) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Relies on utf8proc numbering its letter categories in a row, from Lu through Ll, Lt and Lm to
// Lo, so one range check covers upper case, lower case, title case, modifier and other letters.
bool isLetter(char32_t c)
{
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
}

// Takes decimal digits of any script (category Nd). Superscripts and fractions belong to other
// number categories and do not count.
bool isDigit(char32_t c)
{
    return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND;
}

// Byte offsets where each character of `s` starts, with s.size() at the end.
std::vector<std::size_t> charStarts(const std::string& s)
{
    // A string of n characters gives n + 1 entries, so character k spans starts[k] to starts[k +
    // 1] without a special case for the last one. "hé" gives 0, 1, 3, and an empty string gives
    // just 0. Callers therefore take size() - 1 as the character count.
    std::vector<std::size_t> starts;
    starts.reserve(s.size() + 1);
    for (std::size_t i = 0; i < s.size(); i += utf8::charLength(s, i))
        starts.push_back(i);
    starts.push_back(s.size());
    return starts;
}

// Gives the same number as charStarts(s).size() - 1 without building the vector.
std::int64_t charCount(const std::string& s)
{
    std::int64_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += utf8::charLength(s, i))
        ++n;
    return n;
}

// Maps each character through `f`, keeping each character's trust.
template <class F> Text mapChars(const Text& t, F f)
{
    // `f` gets the character and its byte offset and returns exactly one character. The result may
    // take a different number of bytes in UTF-8, so the output is built piece by piece instead of
    // in place. Characters are visited from left to right, which pyTitle() and the title filter
    // need because their lambdas remember the previous character.
    Text out;
    const std::string& s = t.str();
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = 0;
        const char32_t c = utf8::decode(s, i, &n);
        std::string piece;
        utf8::append(piece, f(c, i));
        out.append(piece, t.trustedAt(i));
        i += n;
    }
    return out;
}

// Uses the one-to-one case mapping, so a character whose upper case is two letters is not expanded
// here; callMethod() treats ß separately for that reason.
char32_t toUpper(char32_t c)
{
    return char32_t(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}
char32_t toLower(char32_t c)
{
    return char32_t(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

// Returns a reference into `v`, so the Value must outlive every use of the result. `what` only
// names the caller in the error message.
const Text& needText(Interpreter& in, const Value& v, const char* what)
{
    if (!v.isString())
        in.fail(std::string(what) + " needs a string, not '" + typeName(v) + "'");
    return v.text();
}

// Booleans pass as 0 and 1, as in Python, where bool is a kind of int. Floats are refused, even
// whole ones such as 2.0.
std::int64_t needInt(Interpreter& in, const Value& v, const char* what)
{
    if (v.isBool())
        return std::get<bool>(v.v) ? 1 : 0;
    if (!v.isInt())
        in.fail(std::string(what) + " needs an integer, not '" + typeName(v) + "'");
    return v.integer();
}

// The argument at `index` or named `name`, else `fallback`.
Value argument(const Arguments& args, std::size_t index, const char* name,
               Value fallback = Value::undefined())
{
    // A positional argument wins over a keyword of the same meaning. Callers switch off one of the
    // two ways: an empty name stands for positional only, and an index of std::size_t(-1), which
    // no argument list reaches, stands for keyword only.
    if (index < args.positional.size())
        return args.positional[index];
    for (const auto& [k, v] : args.keywords)
        if (k == name)
            return v;
    return fallback;
}

// Treats an omitted argument and an explicit none alike, as Python does for parameters whose
// default is None.
bool present(const Value& v)
{
    return !v.isUndefined() && !v.isNone();
}

// ---- str methods ----

// The span of `t` left after stripping `chars` (whitespace when undefined or none).
Text strip(Interpreter& in, const Text& t, const Value& chars, bool left, bool right)
{
    const std::string& s = t.str();
    // The characters form a set, not a prefix or suffix: stripping "ab" from "abbaxa" leaves "x".
    std::vector<char32_t> set;
    const bool whitespace = !present(chars);
    if (!whitespace) {
        const std::string& c = needText(in, chars, "strip()").str();
        for (std::size_t i = 0; i < c.size();) {
            std::size_t n = 0;
            set.push_back(utf8::decode(c, i, &n));
            i += n;
        }
    }
    auto stripped = [&](char32_t c) {
        return whitespace ? isPySpace(c) : std::find(set.begin(), set.end(), c) != set.end();
    };
    // Working on character starts lets the right end move back one whole character at a time,
    // which plain byte steps could not do in UTF-8.
    const std::vector<std::size_t> starts = charStarts(s);
    // `b` and `e` are character indexes with `e` exclusive. Both loops keep b <= e, so a string
    // made up wholly of stripped characters ends with b == e and gives an empty text.
    std::size_t b = 0, e = starts.size() - 1;
    if (left)
        while (b < e && stripped(utf8::decode(s, starts[b], nullptr)))
            ++b;
    if (right)
        while (e > b && stripped(utf8::decode(s, starts[e - 1], nullptr)))
            --e;
    // Text::substr takes a begin and an end offset, unlike std::string::substr, which takes a
    // length.
    return t.substr(starts[b], starts[e]);
}

// Has two modes, as in Python. Without a separator, runs of whitespace count as one and an empty
// string gives an empty list. With a separator, each occurrence splits, so "a,,b" gives "a", ""
// and "b", and an empty string gives one empty piece. A negative maxSplit means no limit.
List split(Interpreter& in, const Text& t, const Value& sepValue, std::int64_t maxSplit)
{
    const std::string& s = t.str();
    List out;
    if (!present(sepValue)) {
        // Runs of whitespace separate; none at the ends.
        std::size_t i = 0;
        while (true) {
            while (i < s.size()) {
                std::size_t n = 0;
                if (!isPySpace(utf8::decode(s, i, &n)))
                    break;
                i += n;
            }
            if (i >= s.size())
                break;
            // Tested after the leading whitespace is skipped, so the remainder starts at a word.
            // "a b  c" with maxSplit 1 gives "a" and "b  c", the inner spaces kept.
            if (maxSplit >= 0 && std::int64_t(out.size()) == maxSplit) {
                // The rest, with its trailing whitespace stripped.
                Text rest = t.substr(i, s.size());
                out.push_back(Value(strip(in, rest, Value::undefined(), false, true)));
                break;
            }
            std::size_t j = i;
            while (j < s.size()) {
                std::size_t n = 0;
                if (isPySpace(utf8::decode(s, j, &n)))
                    break;
                j += n;
            }
            out.push_back(Value(t.substr(i, j)));
            i = j;
        }
        return out;
    }
    const std::string& sep = needText(in, sepValue, "split()").str();
    // An empty separator would be found at `start` again and again without moving forward, so it
    // has to be refused before the loop.
    if (sep.empty())
        in.fail("split() got an empty separator");
    std::size_t start = 0;
    while (maxSplit < 0 || std::int64_t(out.size()) < maxSplit) {
        const std::size_t found = s.find(sep, start);
        if (found == std::string::npos)
            break;
        out.push_back(Value(t.substr(start, found)));
        start = found + sep.size();
    }
    // The piece after the last separator is added even when empty, so "a," gives "a" and "". With
    // maxSplit 0 the loop does not run and the whole text comes back as one piece.
    out.push_back(Value(t.substr(start, s.size())));
    return out;
}

// Replaces from left to right without looking again at inserted text. A negative count replaces
// every occurrence, and 0 returns the text as it was. Size is checked inside the loops because a
// short input can grow far beyond its own length.
Text replace(Interpreter& in, const Text& t, const Text& old, const Text& with, std::int64_t count)
{
    const std::string& s = t.str();
    Text out;
    std::int64_t done = 0;
    if (old.empty()) {
        // Python puts the replacement before every character and at the end.
        const std::vector<std::size_t> starts = charStarts(s);
        // "ab" with "-" becomes "-a-b-". With count 2 the two replacements are used up before "a"
        // and "b", so the result is "-a-b" and the one at the end is left out.
        for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
            if (count < 0 || done < count) {
                out.append(with);
                ++done;
            }
            out.append(t.substr(starts[k], starts[k + 1]));
            in.checkSize(out.size());
        }
        if (count < 0 || done < count)
            out.append(with);
        return out;
    }
    std::size_t start = 0;
    while (count < 0 || done < count) {
        const std::size_t found = s.find(old.str(), start);
        if (found == std::string::npos)
            break;
        out.append(t.substr(start, found));
        out.append(with);
        in.checkSize(out.size());
        // Continues after the match, so matches do not overlap: replacing "aa" in "aaa" changes
        // the first two characters and leaves the third.
        start = found + old.size();
        ++done;
    }
    out.append(t.substr(start, s.size()));
    return out;
}

// Accepts one string or a list of alternatives, like the tuple Python allows; an empty list
// matches nothing.
bool affixMatch(Interpreter& in, const Text& t, const Value& affix, bool prefix)
{
    auto one = [&](const Value& v) {
        const std::string& a = needText(in, v, prefix ? "startswith()" : "endswith()").str();
        const std::string& s = t.str();
        // Must come before the suffix comparison, whose start s.size() - a.size() would wrap
        // around for an affix longer than the text.
        if (a.size() > s.size())
            return false;
        return prefix ? s.compare(0, a.size(), a) == 0 : s.compare(s.size() - a.size(), a.size(), a) == 0;
    };
    if (affix.isList()) {
        for (const Value& v : affix.list())
            if (one(v))
                return true;
        return false;
    }
    return one(affix);
}

// Any character that is not a letter starts a new word, as in Python's str.title(), so "it's"
// becomes "It'S". The title filter has a different rule and does not use this function.
Text pyTitle(const Text& t)
{
    bool previousCased = false;
    return mapChars(t, [&](char32_t c, std::size_t) {
        if (isLetter(c)) {
            const char32_t r = previousCased ? toLower(c) : toUpper(c);
            previousCased = true;
            return r;
        }
        previousCased = false;
        return c;
    });
}

// The byte offset 0 marks the first character; the rest is lowered, so "hELLO" becomes "Hello".
Text capitalize(const Text& t)
{
    return mapChars(t, [](char32_t c, std::size_t i) { return i == 0 ? toUpper(c) : toLower(c); });
}

// str.format with {}, {0} and {name} fields; no format specs.
Text format(Interpreter& in, const Text& t, const Arguments& args)
{
    const std::string& s = t.str();
    Text out;
    // Counts the {} fields alone. A numbered or named field does not move it, so in "{} {0} {}"
    // the fields take arguments 0, 0 and 1.
    std::size_t automatic = 0;
    // Literal text is copied byte by byte. That keeps UTF-8 intact because bytes of a multi-byte
    // character cannot equal an ASCII brace, and the bytes are appended in order with their own
    // marks.
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // Doubled braces are checked first, so "{{" gives a literal brace and does not open a
        // field.
        if ((c == '{' || c == '}') && i + 1 < s.size() && s[i + 1] == c) {
            out.append(std::string(1, c), t.trustedAt(i));
            ++i;
            continue;
        }
        if (c == '}')
            in.fail("format(): single '}' in the format string");
        if (c != '{') {
            out.append(std::string(1, c), t.trustedAt(i));
            continue;
        }
        // The field runs to the next closing brace, so fields cannot nest.
        const std::size_t close = s.find('}', i);
        if (close == std::string::npos)
            in.fail("format(): single '{' in the format string");
        const std::string field = s.substr(i + 1, close - i - 1);
        // A colon or exclamation mark would introduce a format specification or a conversion.
        // Failing here keeps it from being taken as part of an argument name.
        if (field.find_first_of(":!") != std::string::npos)
            in.fail("format(): format specifications are not supported");
        Value v;
        // The three cases are the next automatic argument, an argument by number and an argument
        // by keyword. The first two pass an empty name so that they look up positions, and the
        // last passes an unreachable index so that it looks up keywords.
        if (field.empty()) {
            v = argument(args, automatic++, "");
        } else if (field.find_first_not_of("0123456789") == std::string::npos) {
            v = argument(args, std::size_t(std::stoul(field)), "");
        } else {
            v = argument(args, std::size_t(-1), field.c_str());
        }
        if (v.isUndefined())
            in.fail("format(): no argument for {" + field + "}");
        out.append(toText(v));
        // The loop's own ++i then steps past the closing brace.
        i = close;
    }
    return out;
}

// ---- tojson, as json.dumps ----

struct JsonStyle {
    bool ensureAscii = false;
    // Without a value the output stays on one line. An empty string still breaks lines but adds no
    // indentation, which is what an indent of 0 gives in Python.
    std::optional<std::string> indent;
    std::string itemSeparator = ", ";
    std::string keySeparator = ": ";
    bool sortKeys = false;
};

// Writes one quoted JSON string. An escape takes the mark of the character it stands for, so the
// split between marked and unmarked parts survives the escaping.
void jsonString(Text& out, const Text& t, bool ensureAscii)
{
    const std::string& s = t.str();
    out.append("\"");
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = 0;
        const char32_t c = utf8::decode(s, i, &n);
        const bool trusted = t.trustedAt(i);
        std::string piece;
        char buf[16];
        switch (c) {
        case '"':
            piece = "\\\"";
            break;
        case '\\':
            piece = "\\\\";
            break;
        case '\n':
            piece = "\\n";
            break;
        case '\r':
            piece = "\\r";
            break;
        case '\t':
            piece = "\\t";
            break;
        case '\b':
            piece = "\\b";
            break;
        case '\f':
            piece = "\\f";
            break;
        default:
            if (c < 0x20 || (ensureAscii && c > 0x7e)) {
                if (c > 0xFFFF) {
                    const char32_t v = c - 0x10000;
                    std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", unsigned(0xD800 + (v >> 10)),
                                  unsigned(0xDC00 + (v & 0x3FF)));
                } else {
                    std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
                }
                piece = buf;
            } else {
                piece = s.substr(i, n);
            }
        }
        out.append(piece, trusted);
        i += n;
    }
    out.append("\"");
}

// Writes `v` and, by recursion, what it holds. `level` is the nesting depth of `v`: it sets the
// indentation, and its limit stops very deep values before they can use up the stack.
void appendJson(Interpreter& in, Text& out, const Value& v, const JsonStyle& style, int level)
{
    in.step(1);
    in.checkSize(out.size());
    if (level > 100)
        in.fail("tojson: value nested too deeply");
    // Does nothing in single-line style, so the list and dict code can call it without asking.
    // With an indent of two spaces, [1] is written as a bracket, a line break, two spaces, 1, a
    // line break and the closing bracket.
    auto newline = [&](int depth) {
        if (!style.indent)
            return;
        std::string s = "\n";
        for (int i = 0; i < depth; ++i)
            s += *style.indent;
        out.append(s);
    };
    if (v.isNone()) {
        out.append("null");
    } else if (v.isBool()) {
        out.append(std::get<bool>(v.v) ? "true" : "false");
    } else if (v.isInt()) {
        out.append(std::to_string(v.integer()));
    } else if (v.isFloat()) {
        const double d = std::get<double>(v.v);
        // NaN and the infinities use the names Python's json.dumps writes by default, although
        // standard JSON has no such numbers.
        out.append(std::isnan(d)   ? "NaN"
                   : std::isinf(d) ? (d < 0 ? "-Infinity" : "Infinity")
                                   : formatFloat(d));
    } else if (v.isString()) {
        jsonString(out, v.text(), style.ensureAscii);
    } else if (v.isList()) {
        const List& list = v.list();
        // An empty list stays as [] even with an indent, without a line break between the
        // brackets.
        if (list.empty()) {
            out.append("[]");
            return;
        }
        out.append("[");
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0)
                out.append(style.itemSeparator);
            newline(level + 1);
            appendJson(in, out, list[i], style, level + 1);
        }
        newline(level);
        out.append("]");
    } else if (v.isDict() && !v.dict().isNamespace) {
        // Holds pointers into the dict, so sorting reorders the pointers and leaves the template's
        // own value in its original order.
        std::vector<const std::pair<Value, Value>*> items;
        for (const auto& item : v.dict().items)
            items.push_back(&item);
        if (items.empty()) {
            out.append("{}");
            return;
        }
        // JSON keys must be strings, so numbers, booleans and none are turned into their text, as
        // json.dumps does. It returns a Text by value because some branches build a new one.
        auto keyText = [&](const Value& k) -> Text {
            if (k.isString())
                return k.text();
            if (k.isBool())
                return Text(std::get<bool>(k.v) ? "true" : "false");
            if (k.isNone())
                return Text("null");
            if (k.isNumber())
                return toText(k);
            in.fail("tojson: keys must be str, int, float, bool or None, not " + typeName(k));
        };
        // Compares the keys as they will be written, byte by byte; without sortKeys the order of
        // the dict is kept.
        if (style.sortKeys)
            std::stable_sort(items.begin(), items.end(), [&](auto* a, auto* b) {
                return keyText(a->first).str() < keyText(b->first).str();
            });
        out.append("{");
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0)
                out.append(style.itemSeparator);
            newline(level + 1);
            jsonString(out, keyText(items[i]->first), style.ensureAscii);
            out.append(style.keySeparator);
            appendJson(in, out, items[i]->second, style, level + 1);
        }
        newline(level);
        out.append("}");
    } else {
        in.fail("tojson: Object of type " + typeName(v) + " is not JSON serializable");
    }
}

// Reads the style from the arguments, in positional order ensure_ascii, indent, separators and
// sort_keys, then writes the whole value from level 0.
Value toJson(Interpreter& in, const Value& v, const Arguments& args)
{
    JsonStyle style;
    style.ensureAscii = truthy(argument(args, 0, "ensure_ascii", Value(false)));
    const Value indent = argument(args, 1, "indent", Value(None{}));
    // A number means that many spaces, with negative numbers taken as 0; a string is used as the
    // indentation itself. None leaves style.indent without a value, which is the single-line
    // style.
    if (indent.isInt() || indent.isBool())
        style.indent =
            std::string(std::size_t(std::max<std::int64_t>(0, needInt(in, indent, "tojson indent"))), ' ');
    else if (indent.isString())
        style.indent = indent.text().str();
    else if (!indent.isNone())
        in.fail("tojson: indent must be an integer or a string");
    // A line break follows each separator when indenting, so the default loses its space to avoid
    // trailing blanks. This has to come before the separators argument is read, so that an
    // explicit pair still wins.
    if (style.indent)
        style.itemSeparator = ",";
    const Value separators = argument(args, 2, "separators", Value(None{}));
    if (separators.isList()) {
        if (separators.list().size() != 2)
            in.fail("tojson: separators must be a pair");
        style.itemSeparator = needText(in, separators.list()[0], "tojson separators").str();
        style.keySeparator = needText(in, separators.list()[1], "tojson separators").str();
    } else if (!separators.isNone()) {
        in.fail("tojson: separators must be a pair");
    }
    style.sortKeys = truthy(argument(args, 3, "sort_keys", Value(false)));
    Text out;
    appendJson(in, out, v, style, 0);
    return Value(std::move(out));
}

// ---- comparisons ----

// -1, 0, 1 as Python orders the two, or a failure for types it does not order.
int compare(Interpreter& in, const Value& a, const Value& b, const char* op)
{
    // The result is a sign that binaryOp(), sorting, min and max all read. `op` appears only in
    // the error message. Numbers and booleans mix freely, strings compare with strings and lists
    // with lists; other pairs fail.
    auto numeric = [](const Value& x) { return x.isNumber() || x.isBool(); };
    if (numeric(a) && numeric(b)) {
        if (equals(a, b))
            return 0;
        auto asDouble = [](const Value& x) {
            return x.isBool() ? (std::get<bool>(x.v) ? 1.0 : 0.0) : x.number();
        };
        // Integers are compared as integers because a double cannot tell large neighbours apart:
        // 9007199254740992 and 9007199254740993 become the same double. Equality has already been
        // ruled out, so "not less" means greater.
        if ((a.isInt() || a.isBool()) && (b.isInt() || b.isBool())) {
            auto asInt = [](const Value& x) {
                return x.isBool() ? std::int64_t(std::get<bool>(x.v)) : x.integer();
            };
            return asInt(a) < asInt(b) ? -1 : 1;
        }
        return asDouble(a) < asDouble(b) ? -1 : 1;
    }
    if (a.isString() && b.isString()) {
        // std::string compares bytes as unsigned values, and for UTF-8 that is also code point
        // order, which Python uses.
        const int c = a.text().str().compare(b.text().str());
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (a.isList() && b.isList()) {
        const List &x = a.list(), &y = b.list();
        // The first unequal pair decides, so [1, 2] comes before [1, 3, 0]. If one list is the
        // start of the other, the shorter one comes first. Equal pairs are skipped without
        // ordering them, so values that cannot be ordered do no harm while they are equal.
        for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
            if (!equals(x[i], y[i]))
                return compare(in, x[i], y[i], op);
        }
        return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    }
    in.fail(std::string("'") + op + "' not supported between '" + typeName(a) + "' and '" + typeName(b) +
            "'");
}

// Means substring for strings, an equal element for lists and a key for dicts. Note the order of
// the parameters: the container comes first, although it stands on the right of `in`.
bool contains(Interpreter& in, const Value& container, const Value& item)
{
    if (container.isString()) {
        if (!item.isString())
            in.fail("'in <string>' requires a string on the left, not '" + typeName(item) + "'");
        return container.text().str().find(item.text().str()) != std::string::npos;
    }
    if (container.isList()) {
        for (const Value& v : container.list())
            if (equals(v, item))
                return true;
        return false;
    }
    if (container.isDict())
        return container.dict().find(item) != nullptr;
    // An undefined container holds nothing, in line with iterate(), which gives it no items.
    if (container.isUndefined())
        return false;
    in.fail("argument of type '" + typeName(container) + "' is not iterable");
}

// Tries text and lists first for + and *, then 64-bit integers, then doubles. Integer results are
// checked for overflow and fail instead of wrapping; / and a negative exponent leave the integer
// branch and are computed as doubles.
Value arithmetic(Interpreter& in, const std::string& op, const Value& a, const Value& b)
{
    auto isIntLike = [](const Value& x) { return x.isInt() || x.isBool(); };
    auto asInt = [](const Value& x) { return x.isBool() ? std::int64_t(std::get<bool>(x.v)) : x.integer(); };
    auto asDouble = [&](const Value& x) { return x.isBool() ? double(asInt(x)) : x.number(); };
    const bool numbers = (a.isNumber() || a.isBool()) && (b.isNumber() || b.isBool());
    if (op == "+") {
        if (a.isString() && b.isString()) {
            Text t = a.text();
            in.checkSize(t.size() + b.text().size());
            t.append(b.text());
            return Value(std::move(t));
        }
        if (a.isList() && b.isList()) {
            in.step(std::int64_t(a.list().size() + b.list().size()));
            List l = a.list();
            l.insert(l.end(), b.list().begin(), b.list().end());
            return Value(std::move(l));
        }
    }
    if (op == "*") {
        // The sequence may stand on either side, so 3 * "ab" and "ab" * 3 both give "ababab". If
        // neither side is a sequence, or the other side is not a whole number, control falls
        // through to the numeric part.
        const Value* seq = a.isString() || a.isList() ? &a : b.isString() || b.isList() ? &b : nullptr;
        const Value* count = seq == &a ? &b : &a;
        if (seq && isIntLike(*count)) {
            // A negative count repeats zero times and gives an empty sequence, as in Python.
            const std::int64_t n = std::max<std::int64_t>(0, asInt(*count));
            if (seq->isString()) {
                const Text& unit = seq->text();
                // The size is checked before anything is built. Capping the count at one more than
                // kMaxOutputBytes keeps the product small enough to compute, while a count above
                // the limit still gives a size above the limit, since the unit has at least one
                // byte.
                if (n > 0 && unit.size() > 0)
                    in.checkSize(unit.size() *
                                 std::size_t(std::min<std::int64_t>(n, std::int64_t(kMaxOutputBytes) + 1)));
                Text out;
                for (std::int64_t i = 0; i < n && !unit.empty(); ++i)
                    out.append(unit);
                return Value(std::move(out));
            }
            in.step(n * std::int64_t(std::max<std::size_t>(1, seq->list().size())));
            List out;
            for (std::int64_t i = 0; i < n; ++i)
                out.insert(out.end(), seq->list().begin(), seq->list().end());
            return Value(std::move(out));
        }
    }
    // An undefined operand gets its own message with the name it was looked up by, which says more
    // to a template writer than a type name. If both are undefined, the left one is named.
    if (!numbers) {
        if (a.isUndefined() || b.isUndefined())
            in.fail("'" + std::get<Undefined>((a.isUndefined() ? a : b).v).name + "' is undefined");
        in.fail("unsupported operand types for " + op + ": '" + typeName(a) + "' and '" + typeName(b) + "'");
    }
    const bool ints = isIntLike(a) && isIntLike(b);
    if (ints) {
        const std::int64_t x = asInt(a), y = asInt(b);
        std::int64_t r = 0;
        if (op == "+" || op == "-" || op == "*") {
            const bool overflow = op == "+"   ? __builtin_add_overflow(x, y, &r)
                                  : op == "-" ? __builtin_sub_overflow(x, y, &r)
                                              : __builtin_mul_overflow(x, y, &r);
            if (overflow)
                in.fail("integer overflow");
            return Value(r);
        }
        if (op == "//" || op == "%") {
            if (y == 0)
                in.fail("integer division or modulo by zero");
            // The quotient of the smallest integer and -1 does not fit in 64 bits, and the
            // division below is undefined in C++ for that pair. The check covers % too, since both
            // results are computed together.
            if (x == std::numeric_limits<std::int64_t>::min() && y == -1)
                in.fail("integer overflow");
            std::int64_t q = x / y, m = x % y;
            // C++ rounds towards zero while Python rounds down, so quotient and remainder are
            // adjusted when the signs of remainder and divisor differ. For -7 and 2, C++ gives -3
            // and -1, which become -4 and 1. For 7 and -3, -2 and 1 become -3 and -2.
            if (m != 0 && ((m < 0) != (y < 0))) {
                --q;
                m += y;
            }
            return Value(op == "//" ? q : m);
        }
        // Multiplies step by step to stay exact and to catch overflow at the first product that
        // does not fit. Each round reports a step, since with a base such as 1 a huge exponent
        // would not overflow. 2 ** -1 skips this branch and gives 0.5 through std::pow.
        if (op == "**" && y >= 0) {
            std::int64_t result = 1;
            for (std::int64_t i = 0; i < y; ++i) {
                in.step(1);
                if (__builtin_mul_overflow(result, x, &result))
                    in.fail("integer overflow");
            }
            return Value(result);
        }
    }
    // From here on both sides are doubles. Two integers arrive here for / as well, so 7 / 2 is 3.5
    // and 6 / 2 is the float 3.0.
    const double x = asDouble(a), y = asDouble(b);
    if (op == "+")
        return Value(x + y);
    if (op == "-")
        return Value(x - y);
    if (op == "*")
        return Value(x * y);
    if (op == "/") {
        if (y == 0)
            in.fail("division by zero");
        return Value(x / y);
    }
    if (op == "//" || op == "%") {
        if (y == 0)
            in.fail("float division or modulo by zero");
        // fmod takes the sign of the dividend, and Python takes that of the divisor: -7.5 % 2 is
        // -1.5 from fmod and becomes 0.5.
        const double m = std::fmod(x, y);
        const double fixedMod = (m != 0 && ((m < 0) != (y < 0))) ? m + y : m;
        if (op == "%")
            return Value(fixedMod);
        return Value(std::floor(x / y));
    }
    if (op == "**")
        return Value(std::pow(x, y));
    in.fail("unknown operator " + op);
}

// ---- filters and tests over sequences ----

Value attributePath(Interpreter& in, const Value& item, const Value& attribute)
{
    // An integer attribute is a plain index; dictsort uses this to pick the key or the value out
    // of a pair.
    if (attribute.isInt())
        return getItem(in, item, attribute);
    const std::string& path = needText(in, attribute, "attribute").str();
    Value v = item;
    std::size_t start = 0;
    // Follows a dotted path such as "function.name" one part at a time. A missing last part gives
    // an undefined value, but a missing part before it makes the next getItem() fail, as it cannot
    // look inside undefined.
    while (true) {
        const std::size_t dot = path.find('.', start);
        const std::string part =
            path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // A part made of digits becomes an integer key, so "calls.0.id" indexes into a list. An
        // empty part has to be excluded, because find_first_not_of also returns npos for it.
        if (!part.empty() && part.find_first_not_of("0123456789") == std::string::npos)
            v = getItem(in, v, Value(std::int64_t(std::stoll(part))));
        else
            v = getItem(in, v, Value(Text(part)));
        if (dot == std::string::npos)
            return v;
        start = dot + 1;
    }
}

// Serves select, reject, selectattr and rejectattr. The attribute form tests a field of the item
// but still collects the whole item. `next` moves past the attribute, so the test name is argument
// 0 or 1 and what follows it is passed to the test.
Value selectOrReject(Interpreter& in, const Value& value, Arguments& args, bool byAttribute, bool select)
{
    List out;
    std::size_t next = 0;
    Value attribute;
    if (byAttribute) {
        attribute = argument(args, next++, "attribute");
        if (attribute.isUndefined())
            in.fail("selectattr/rejectattr need an attribute");
    }
    const Value test = argument(args, next++, "");
    // The bound with std::min keeps the start iterator inside the vector when no test name was
    // given.
    std::vector<Value> testArgs(args.positional.begin() +
                                    std::ptrdiff_t(std::min(next, args.positional.size())),
                                args.positional.end());
    for (const Value& item : iterate(in, value)) {
        in.step(1);
        const Value subject = byAttribute ? attributePath(in, item, attribute) : item;
        bool pass;
        // Without a test the item's own truth decides, so select drops empty and false values and
        // reject keeps just those.
        if (test.isUndefined())
            pass = truthy(subject);
        else
            pass = in.runTest(needText(in, test, "select").str(), subject, testArgs);
        if (pass == select)
            out.push_back(item);
    }
    return Value(std::move(out));
}

// Pads the start of lines. `first` includes the first line and `blank` includes empty lines. With
// two spaces and both flags off, "a\n\nb" becomes "a\n\n  b".
Text indent(const Text& t, const std::string& pad, bool first, bool blank)
{
    Text out;
    const std::string& s = t.str();
    std::size_t start = 0;
    bool firstLine = true;
    // Uses <= so that a text ending in a line break has one more, empty line after it, which gets
    // padding if `blank` is set. The break on the last line ends the loop.
    while (start <= s.size()) {
        std::size_t end = s.find('\n', start);
        const bool last = end == std::string::npos;
        if (last)
            end = s.size();
        const bool empty = end == start;
        if ((!firstLine || first) && (blank || !empty))
            out.append(pad);
        out.append(t.substr(start, end));
        if (last)
            break;
        // The line break is cut from the source text instead of being written as a new string, so
        // it keeps its mark.
        out.append(t.substr(end, end + 1));
        start = end + 1;
        firstLine = false;
    }
    return out;
}

// Takes the list by value and sorts that copy, so the template's own list keeps its order.
Value sortList(Interpreter& in, List items, bool reverse, bool caseSensitive, const Value& attribute)
{
    // The key exists only for comparing; the items themselves are not changed. Lower-casing
    // applies to strings alone, so other keys are compared as they are.
    auto key = [&](const Value& v) {
        Value k = present(attribute) ? attributePath(in, v, attribute) : v;
        if (!caseSensitive && k.isString())
            k = Value(mapChars(k.text(), [](char32_t c, std::size_t) { return toLower(c); }));
        return k;
    };
    in.step(std::int64_t(items.size()));
    std::stable_sort(items.begin(), items.end(), [&](const Value& a, const Value& b) {
        // Reversing the comparison, instead of the finished list, keeps equal items in their
        // original order, as Python's sort does with reverse. Both branches are strict, as
        // std::stable_sort requires.
        const int c = compare(in, key(a), key(b), "<");
        return reverse ? c > 0 : c < 0;
    });
    return Value(std::move(items));
}

// Wraps a method so that reading it as an attribute gives something to call later. The lambda
// holds its own `object` and `name`, since the call may happen after the caller's references are
// gone.
Value boundMethod(const Value& object, const std::string& name)
{
    auto c = std::make_shared<Callable>();
    c->name = name;
    c->call = [object, name](Interpreter& in, Arguments& args) -> Value {
        if (auto r = callMethod(in, object, name, args))
            return *r;
        in.fail("'" + typeName(object) + "' has no method '" + name + "'");
    };
    return Value(std::shared_ptr<const Callable>(std::move(c)));
}

bool isStringMethod(const std::string& n)
{
    // Must agree with the names callMethod() handles for strings. A method added there but not
    // here gives undefined when read as an attribute, and a name listed here alone fails when
    // called.
    static const char* names[] = {"strip",   "lstrip",  "rstrip",  "split",      "startswith", "endswith",
                                  "replace", "upper",   "lower",   "title",      "capitalize", "format",
                                  "join",    "find",    "count",   "splitlines", "isdigit",    "isalpha",
                                  "isspace", "isupper", "islower", "rfind"};
    return std::find(std::begin(names), std::end(names), n) != std::end(names);
}

bool isDictMethod(const std::string& n)
{
    // These names hide dict keys of the same name in getAttribute(), so adding one changes what an
    // attribute lookup of that name gives.
    return n == "items" || n == "keys" || n == "values" || n == "get";
}

} // namespace

// Always throws, which is why functions here can end in a call to it without a return. The
// position is added when one is known.
void Interpreter::fail(const std::string& what) const
{
    std::string where;
    if (position)
        where = " at line " + std::to_string(position->line) + ", column " + std::to_string(position->column);
    throw TemplateError(TemplateError::Kind::render, "chat template failed" + where + ": " + what);
}

// Returns a new list: the elements of a list, the keys of a dict in stored order, or the
// characters of a string, one Text each. Namespaces, numbers and other types fail.
List iterate(Interpreter& in, const Value& value)
{
    if (value.isList())
        return value.list();
    if (value.isDict() && !value.dict().isNamespace) {
        List keys;
        for (const auto& [k, v] : value.dict().items)
            keys.push_back(k);
        return keys;
    }
    if (value.isString()) {
        List chars;
        const Text& t = value.text();
        const std::vector<std::size_t> starts = charStarts(t.str());
        for (std::size_t i = 0; i + 1 < starts.size(); ++i)
            chars.push_back(Value(t.substr(starts[i], starts[i + 1])));
        return chars;
    }
    // A loop or filter over a variable that was not passed in sees no items instead of failing.
    if (value.isUndefined())
        return {};
    in.fail("'" + typeName(value) + "' object is not iterable");
}

// Handles object.name. A missing attribute is not an error here: it gives an undefined value that
// remembers the name for later messages. Asking an undefined object does fail, so a.b.c fails when
// b is missing.
Value getAttribute(Interpreter& in, const Value& object, const std::string& name)
{
    if (object.isUndefined())
        in.fail("'" + std::get<Undefined>(object.v).name + "' is undefined, so it has no attribute '" + name +
                "'");
    if (object.isDict()) {
        // Methods come before keys, so x.items is the method even when the dict has a key "items";
        // x['items'] goes through getItem() and finds the key. Namespaces have no methods, and all
        // their names are plain entries.
        if (!object.dict().isNamespace && isDictMethod(name))
            return boundMethod(object, name);
        if (const Value* v = object.dict().find(Value(Text(name))))
            return *v;
        return Value::undefined(name);
    }
    if (object.isString() && isStringMethod(name))
        return boundMethod(object, name);
    return Value::undefined(name);
}

// Handles object[key]. Missing keys and indexes out of range give undefined, while an undefined
// object fails.
Value getItem(Interpreter& in, const Value& object, const Value& key)
{
    if (object.isUndefined())
        in.fail("'" + std::get<Undefined>(object.v).name + "' is undefined, so it has no item " +
                repr(key).str());
    if (object.isDict()) {
        // The stored key is tried first, and getAttribute() serves as the fallback for string
        // keys; that is the opposite preference to the dotted form.
        if (const Value* v = object.dict().find(key))
            return *v;
        if (key.isString())
            return getAttribute(in, object, key.text().str());
        return Value::undefined(repr(key).str());
    }
    if ((object.isList() || object.isString()) && (key.isInt() || key.isBool())) {
        std::int64_t i = needInt(in, key, "index");
        if (object.isList()) {
            const std::int64_t n = std::int64_t(object.list().size());
            // Negative indexes count from the end: in a list of 3, -1 becomes 2, while -4 becomes
            // -1 and is out of range.
            if (i < 0)
                i += n;
            if (i < 0 || i >= n)
                return Value::undefined("index " + std::to_string(i));
            return object.list()[std::size_t(i)];
        }
        // Strings are indexed by character, so the offsets have to be found first. In "héllo",
        // index 1 covers bytes 1 to 3, which is the whole é.
        const std::vector<std::size_t> starts = charStarts(object.text().str());
        const std::int64_t n = std::int64_t(starts.size()) - 1;
        if (i < 0)
            i += n;
        if (i < 0 || i >= n)
            return Value::undefined("index " + std::to_string(i));
        return Value(object.text().substr(starts[std::size_t(i)], starts[std::size_t(i) + 1]));
    }
    if (key.isString())
        return getAttribute(in, object, key.text().str());
    return Value::undefined(repr(key).str());
}

// Works on lists and strings alike by first collecting the chosen indexes and then copying the
// elements or characters at them. A bound that is missing or none takes its default, which depends
// on the direction.
Value slice(Interpreter& in, const Value& object, const std::optional<Value>& startValue,
            const std::optional<Value>& stopValue, const std::optional<Value>& strideValue)
{
    if (!object.isList() && !object.isString()) {
        if (object.isUndefined())
            in.fail("'" + std::get<Undefined>(object.v).name + "' is undefined and cannot be sliced");
        in.fail("'" + typeName(object) + "' cannot be sliced");
    }
    std::vector<std::size_t> starts;
    std::int64_t n;
    if (object.isString()) {
        starts = charStarts(object.text().str());
        n = std::int64_t(starts.size()) - 1;
    } else {
        n = std::int64_t(object.list().size());
    }
    auto part = [&](const std::optional<Value>& v) -> std::optional<std::int64_t> {
        if (!v || v->isNone())
            return std::nullopt;
        return needInt(in, *v, "slice");
    };
    const std::int64_t step = part(strideValue).value_or(1);
    if (step == 0)
        in.fail("slice step cannot be zero");
    // Python's slice.indices.
    auto clamp = [&](std::optional<std::int64_t> v, std::int64_t fallback) {
        // The fallback is returned before any adjustment. That matters for the default stop of a
        // backward slice, -1, which means "before the first element" and must not be counted from
        // the end.
        if (!v)
            return fallback;
        std::int64_t x = *v;
        // Bounds out of range are pulled in instead of failing. With n = 5, a start of -2 becomes
        // 3. A bound of -10 becomes 0 going forward and -1 going backward, and a bound of 10
        // becomes 5 or 4.
        if (x < 0) {
            x += n;
            if (x < 0)
                x = step < 0 ? -1 : 0;
        } else if (x >= n) {
            x = step < 0 ? n - 1 : n;
        }
        return x;
    };
    const std::int64_t start = clamp(part(startValue), step < 0 ? n - 1 : 0);
    const std::int64_t stop = clamp(part(stopValue), step < 0 ? -1 : n);
    std::vector<std::int64_t> indices;
    // `stop` is exclusive in both directions. With n = 5 and [::-1], start is 4 and stop is -1, so
    // the indexes run 4, 3, 2, 1, 0.
    for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step)
        indices.push_back(i);
    in.step(std::int64_t(indices.size()));
    if (object.isString()) {
        Text out;
        for (std::int64_t i : indices)
            out.append(object.text().substr(starts[std::size_t(i)], starts[std::size_t(i) + 1]));
        return Value(std::move(out));
    }
    List out;
    for (std::int64_t i : indices)
        out.push_back(object.list()[std::size_t(i)]);
    return Value(std::move(out));
}

// Runs a method of a string, dict or list. An empty result means the type has no such method and
// leaves the error to the caller, as boundMethod() does; wrong arguments for a known method fail
// at once.
std::optional<Value> callMethod(Interpreter& in, const Value& object, const std::string& name,
                                Arguments& args)
{
    if (object.isString()) {
        const Text& t = object.text();
        const std::string& s = t.str();
        // One call serves three methods: the left side is stripped unless the name is rstrip, and
        // the right side unless it is lstrip.
        if (name == "strip" || name == "lstrip" || name == "rstrip")
            return Value(strip(in, t, argument(args, 0, "chars"), name != "rstrip", name != "lstrip"));
        if (name == "split") {
            const Value maxSplit = argument(args, 1, "maxsplit", Value(-1));
            return Value(split(in, t, argument(args, 0, "sep"), needInt(in, maxSplit, "split()")));
        }
        if (name == "startswith" || name == "endswith")
            return Value(affixMatch(in, t, argument(args, 0, "prefix"), name == "startswith"));
        if (name == "replace") {
            const Value count = argument(args, 2, "count", Value(-1));
            // needText() returns references into the temporaries made by argument(). They live
            // until the end of this full expression, so the call to replace() has to stay inside
            // it.
            return Value(replace(in, t, needText(in, argument(args, 0, "old"), "replace()"),
                                 needText(in, argument(args, 1, "new"), "replace()"),
                                 needInt(in, count, "replace()")));
        }
        if (name == "upper") {
            // Python upper-cases ß to SS; the other characters map one to one here.
            if (s.find("\xC3\x9F") == std::string::npos)
                return Value(mapChars(t, [](char32_t c, std::size_t) { return toUpper(c); }));
            // mapChars() can give back just one character for each one read, so text with ß takes
            // this loop, where one character may become two. Both S letters take the mark of the
            // ß.
            Text out;
            for (std::size_t i = 0; i < s.size();) {
                std::size_t n = 0;
                const char32_t c = utf8::decode(s, i, &n);
                std::string piece;
                if (c == 0xDF)
                    piece = "SS";
                else
                    utf8::append(piece, toUpper(c));
                out.append(piece, t.trustedAt(i));
                i += n;
            }
            return Value(std::move(out));
        }
        if (name == "lower")
            return Value(mapChars(t, [](char32_t c, std::size_t) { return toLower(c); }));
        if (name == "title")
            return Value(pyTitle(t));
        if (name == "capitalize")
            return Value(capitalize(t));
        if (name == "format")
            return Value(format(in, t, args));
        if (name == "join") {
            Text out;
            bool first = true;
            for (const Value& item : iterate(in, argument(args, 0, "iterable"))) {
                if (!first)
                    out.append(t);
                first = false;
                out.append(needText(in, item, "join()"));
                in.checkSize(out.size());
            }
            return Value(std::move(out));
        }
        if (name == "find" || name == "rfind" || name == "count") {
            const std::string& sub = needText(in, argument(args, 0, "sub"), name.c_str()).str();
            if (name == "count") {
                // The empty string is found before each character and at the end, so it occurs 4
                // times in "abc".
                if (sub.empty())
                    return Value(charCount(s) + 1);
                std::int64_t n = 0;
                for (std::size_t p = s.find(sub); p != std::string::npos; p = s.find(sub, p + sub.size()))
                    ++n;
                return Value(n);
            }
            const std::size_t p = name == "find" ? s.find(sub) : s.rfind(sub);
            if (p == std::string::npos)
                return Value(-1);
            // The search works in bytes, but templates count characters, so the characters before
            // the match are counted. In "éa", "a" is at byte 2 and the result is 1.
            return Value(charCount(s.substr(0, p)));
        }
        if (name == "splitlines") {
            List out;
            std::size_t start = 0;
            for (std::size_t i = 0; i < s.size(); ++i) {
                if (s[i] == '\n' || s[i] == '\r') {
                    out.push_back(Value(t.substr(start, i)));
                    // A carriage return followed by a line feed ends one line, not two.
                    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')
                        ++i;
                    start = i + 1;
                }
            }
            // Unlike split("\n"), a final line break does not add an empty last line: "a\n" gives
            // just "a".
            if (start < s.size())
                out.push_back(Value(t.substr(start, s.size())));
            return Value(std::move(out));
        }
        if (name == "isdigit" || name == "isalpha" || name == "isspace" || name == "isupper" ||
            name == "islower") {
            // An empty string fails these checks in Python, but the loop below would leave `all`
            // true.
            if (s.empty())
                return Value(false);
            bool all = true, cased = false;
            for (std::size_t i = 0; i < s.size();) {
                std::size_t n = 0;
                const char32_t c = utf8::decode(s, i, &n);
                i += n;
                if (name == "isdigit")
                    all = all && isDigit(c);
                else if (name == "isalpha")
                    all = all && isLetter(c);
                else if (name == "isspace")
                    all = all && isPySpace(c);
                else {
                    // A character whose lower case differs is upper case, and the reverse. Digits
                    // and punctuation are neither, so they do not spoil the result, but at least
                    // one cased character is needed: "A1" is upper and "12" is not.
                    const bool upper = toLower(c) != c, lower = toUpper(c) != c;
                    cased = cased || upper || lower;
                    all = all && (name == "isupper" ? !lower : !upper);
                }
            }
            if (name == "isupper" || name == "islower")
                return Value(all && cased);
            return Value(all);
        }
        return std::nullopt;
    }
    if (object.isDict() && !object.dict().isNamespace) {
        const Dict& d = object.dict();
        if (name == "items") {
            List out;
            // Pairs are tuples, so a loop can unpack them into key and value and dictsort can
            // index them by 0 and 1.
            for (const auto& [k, v] : d.items)
                out.push_back(Value::tuple(List{k, v}));
            return Value(std::move(out));
        }
        if (name == "keys" || name == "values") {
            List out;
            for (const auto& [k, v] : d.items)
                out.push_back(name == "keys" ? k : v);
            return Value(std::move(out));
        }
        if (name == "get") {
            // A key stored with a none value is found and gives none; the default is for keys that
            // are absent.
            if (const Value* v = d.find(argument(args, 0, "key")))
                return *v;
            return argument(args, 1, "default", Value(None{}));
        }
        return std::nullopt;
    }
    if (object.isList()) {
        if (name == "index" || name == "count") {
            const Value needle = argument(args, 0, "value");
            std::int64_t n = 0;
            const List& l = object.list();
            // One loop serves both names: index stops at the first equal element, count goes on to
            // the end. Reaching the end means failure for index, as in Python, where the method
            // raises an error.
            for (std::size_t i = 0; i < l.size(); ++i)
                if (equals(l[i], needle)) {
                    if (name == "index")
                        return Value(std::int64_t(i));
                    ++n;
                }
            if (name == "index")
                in.fail(repr(needle).str() + " is not in list");
            return Value(n);
        }
    }
    return std::nullopt;
}

// Booleans become integers, so -true is -1 and +true is 1. Logical negation is not handled here.
Value unaryOp(Interpreter& in, const std::string& op, const Value& value)
{
    if (value.isInt() || value.isBool()) {
        const std::int64_t i = value.isBool() ? std::int64_t(std::get<bool>(value.v)) : value.integer();
        if (op == "+")
            return Value(i);
        // The smallest 64-bit integer has no positive counterpart, so negating it would overflow.
        if (i == std::numeric_limits<std::int64_t>::min())
            in.fail("integer overflow");
        return Value(-i);
    }
    if (value.isFloat())
        return Value(op == "-" ? -value.number() : value.number());
    in.fail("bad operand type for unary " + op + ": '" + typeName(value) + "'");
}

// Equality works on values of any two types, ordering goes through compare() and may fail, and
// what is left goes to arithmetic().
Value binaryOp(Interpreter& in, const std::string& op, const Value& left, const Value& right)
{
    if (op == "==")
        return Value(equals(left, right));
    if (op == "!=")
        return Value(!equals(left, right));
    if (op == "<")
        return Value(compare(in, left, right, "<") < 0);
    if (op == ">")
        return Value(compare(in, left, right, ">") > 0);
    if (op == "<=")
        return Value(compare(in, left, right, "<=") <= 0);
    if (op == ">=")
        return Value(compare(in, left, right, ">=") >= 0);
    // The operands swap places, since contains() takes the container first.
    if (op == "in")
        return Value(contains(in, right, left));
    if (op == "notin")
        return Value(!contains(in, right, left));
    // Joins the text forms of both sides, so 1 ~ "a" gives "1a", where + would fail on the mixed
    // types.
    if (op == "~") {
        Text t = toText(left);
        const Text r = toText(right);
        in.checkSize(t.size() + r.size());
        t.append(r);
        return Value(std::move(t));
    }
    return arithmetic(in, op, left, right);
}

// Builds the whole list at once, which is why the number of items is limited and checked before
// the first one is made. As in Python, a single argument is the stop and the start is then 0.
Value builtinRange(Interpreter& in, Arguments& args)
{
    std::int64_t start = 0, stop = 0, step = 1;
    const auto& p = args.positional;
    if (p.empty() || p.size() > 3)
        in.fail("range() takes 1 to 3 arguments");
    if (p.size() == 1) {
        stop = needInt(in, p[0], "range()");
    } else {
        start = needInt(in, p[0], "range()");
        stop = needInt(in, p[1], "range()");
        if (p.size() == 3)
            step = needInt(in, p[2], "range()");
    }
    if (step == 0)
        in.fail("range() step must not be zero");
    // Rounds up so that a last partial step still counts: range(0, 10, 3) has ceil(10 / 3) = 4
    // items, 0, 3, 6 and 9. A step pointing away from the stop gives a negative number, which is
    // taken as 0 items.
    const long double count = std::max<long double>(0, std::ceil((long double)(stop - start) / step));
    if (count > kMaxRange)
        in.fail("range of " + std::to_string((long long)count) + " items is larger than " +
                std::to_string(kMaxRange));
    in.step(std::int64_t(count));
    List out;
    for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step)
        out.push_back(Value(i));
    return Value(std::move(out));
}

// Answers `v is name`, with the operator spellings such as "==" and "<" accepted as names too, so
// that select and its relatives can use them. Undefined values reach the type tests without
// failing, which "defined" depends on. An unknown name fails.
bool applyTest(Interpreter& in, const std::string& name, const Value& v, std::vector<Value>& args)
{
    // Looks up an argument only when a test asks for it, so a missing one fails with the test's
    // name, and tests without arguments ignore extras.
    auto arg = [&](std::size_t i) -> const Value& {
        if (i >= args.size())
            in.fail("test '" + name + "' needs an argument");
        return args[i];
    };
    if (name == "defined")
        return !v.isUndefined();
    if (name == "undefined")
        return v.isUndefined();
    if (name == "none")
        return v.isNone();
    if (name == "boolean")
        return v.isBool();
    if (name == "true")
        return v.isBool() && std::get<bool>(v.v);
    if (name == "false")
        return v.isBool() && !std::get<bool>(v.v);
    if (name == "integer")
        return v.isInt();
    if (name == "float")
        return v.isFloat();
    if (name == "number")
        return v.isNumber() || v.isBool();
    if (name == "string")
        return v.isString();
    if (name == "mapping")
        return v.isDict() && !v.dict().isNamespace;
    // Accepts the same kinds of value as iterate(), undefined included, so a value that passes can
    // be looped over. Keep the two in step.
    if (name == "iterable" || name == "sequence")
        return v.isString() || v.isList() || (v.isDict() && !v.dict().isNamespace) || v.isUndefined();
    if (name == "callable")
        return v.isCallable();
    // Identity is approximated: none, undefined and booleans of the same type compare by value,
    // and dicts must be the very same object. Other values, such as numbers, strings and lists,
    // give false.
    if (name == "sameas")
        return v.v.index() == arg(0).v.index() && (v.isNone() || v.isUndefined() || v.isBool())
                   ? equals(v, arg(0))
                   : (v.isDict() && arg(0).isDict() && &v.dict() == &arg(0).dict());
    if (name == "eq" || name == "equalto" || name == "==")
        return equals(v, arg(0));
    if (name == "ne" || name == "!=")
        return !equals(v, arg(0));
    if (name == "lt" || name == "lessthan" || name == "<")
        return compare(in, v, arg(0), "<") < 0;
    if (name == "gt" || name == "greaterthan" || name == ">")
        return compare(in, v, arg(0), ">") > 0;
    if (name == "le" || name == "<=")
        return compare(in, v, arg(0), "<=") <= 0;
    if (name == "ge" || name == ">=")
        return compare(in, v, arg(0), ">=") >= 0;
    if (name == "in")
        return contains(in, arg(0), v);
    if (name == "even" || name == "odd") {
        const std::int64_t i = needInt(in, v, name.c_str());
        // Compares the remainder with 0 and not with 1, because C++ gives -1 for -3 % 2, and -3
        // must still be odd.
        return (i % 2 == 0) == (name == "even");
    }
    if (name == "divisibleby") {
        const std::int64_t d = needInt(in, arg(0), "divisibleby");
        if (d == 0)
            in.fail("divisibleby 0");
        return needInt(in, v, "divisibleby") % d == 0;
    }
    if (name == "lower" || name == "upper") {
        Arguments none;
        // islower and isupper are always handled for strings, so the result of callMethod() holds
        // a value and can be read directly.
        return truthy(*callMethod(in, Value(needText(in, v, name.c_str())),
                                  name == "lower" ? "islower" : "isupper", none));
    }
    in.fail("no test named '" + name + "'");
}

// Runs `v | name(args)`. The filters are tried in turn by name, and an unknown name fails at the
// end. map calls back into this function for each item, so the step at the top is counted per item
// there.
Value applyFilter(Interpreter& in, const std::string& name, Value v, Arguments& args)
{
    in.step(1);
    if (name == "safe")
        return v;
    if (name == "tojson")
        return toJson(in, v, args);
    if (name == "trim")
        return Value(strip(in, toText(v), argument(args, 0, "chars"), true, true));
    if (name == "length" || name == "count") {
        if (v.isString())
            return Value(charCount(v.text().str()));
        if (v.isList())
            return Value(std::int64_t(v.list().size()));
        if (v.isDict())
            return Value(std::int64_t(v.dict().items.size()));
        // An undefined value counts as empty, in line with iterate().
        if (v.isUndefined())
            return Value(0);
        in.fail("object of type '" + typeName(v) + "' has no len()");
    }
    if (name == "string")
        return Value(toText(v));
    // Converts to text first, so numbers work too. The three names are string methods in
    // callMethod(), so there is always a result to read.
    if (name == "upper" || name == "lower" || name == "capitalize") {
        const Text t = toText(v);
        Arguments none;
        return *callMethod(in, Value(t), name, none);
    }
    if (name == "title") {
        // jinja2 capitalises after runs of -, whitespace and opening brackets.
        bool atStart = true;
        // The letter case depends on the character before it, not on whether that character was a
        // letter. "it's a-b" becomes "It's A-B", while the title() method would give "It'S A-B".
        return mapChars(toText(v), [&](char32_t c, std::size_t) {
            const bool delimiter = c == '-' || c == '(' || c == '{' || c == '[' || c == '<' || isPySpace(c);
            const char32_t r = atStart ? toUpper(c) : toLower(c);
            atStart = delimiter;
            return r;
        });
    }
    if (name == "replace") {
        const Value count = argument(args, 2, "count", Value(None{}));
        return Value(replace(in, toText(v), needText(in, argument(args, 0, "old"), "replace"),
                             needText(in, argument(args, 1, "new"), "replace"),
                             count.isNone() ? -1 : needInt(in, count, "replace")));
    }
    // Differs from the join() method in that items are converted to text, so [1, 2] | join("-")
    // gives "1-2". With an attribute, that field of each item is joined instead.
    if (name == "join") {
        const Value sep = argument(args, 0, "d", Value(""));
        const Value attribute = argument(args, 1, "attribute", Value(None{}));
        Text out;
        bool first = true;
        for (const Value& item : iterate(in, v)) {
            if (!first)
                out.append(toText(sep));
            first = false;
            out.append(toText(present(attribute) ? attributePath(in, item, attribute) : item));
            in.checkSize(out.size());
        }
        return Value(std::move(out));
    }
    if (name == "default" || name == "d") {
        const Value fallback = argument(args, 0, "default_value", Value(""));
        const bool boolean = truthy(argument(args, 1, "boolean", Value(false)));
        // Normally only an undefined value is replaced, so an empty string or none passes through.
        // With `boolean` set, every false value is replaced too.
        if (v.isUndefined() || (boolean && !truthy(v)))
            return fallback;
        return v;
    }
    // first and last give undefined for an empty input instead of failing, so a default filter can
    // follow them.
    if (name == "first") {
        const List items = iterate(in, v);
        return items.empty() ? Value::undefined("first item") : items.front();
    }
    if (name == "last") {
        const List items = iterate(in, v);
        return items.empty() ? Value::undefined("last item") : items.back();
    }
    if (name == "items") {
        if (v.isUndefined())
            return Value(List{});
        if (!v.isDict())
            in.fail("items filter needs a mapping, not '" + typeName(v) + "'");
        Arguments none;
        return *callMethod(in, v, "items", none);
    }
    if (name == "list")
        return Value(iterate(in, v));
    if (name == "reverse") {
        if (v.isString()) {
            // Reverses whole characters, since reversing the bytes would break up multi-byte UTF-8
            // sequences.
            List chars = iterate(in, v);
            Text out;
            for (auto it = chars.rbegin(); it != chars.rend(); ++it)
                out.append(it->text());
            return Value(std::move(out));
        }
        List items = iterate(in, v);
        std::reverse(items.begin(), items.end());
        return Value(std::move(items));
    }
    if (name == "int") {
        const Value fallback = argument(args, 0, "default", Value(0));
        if (v.isInt())
            return v;
        if (v.isBool())
            return Value(std::int64_t(std::get<bool>(v.v)));
        if (v.isFloat()) {
            const double d = std::trunc(v.number());
            // Written as a negated "less than" so that NaN, for which every comparison is false,
            // takes the fallback too. 9.2e18 lies just under the largest 64-bit integer, so the
            // cast below stays in range.
            if (!(std::fabs(d) < 9.2e18))
                return fallback;
            return Value(std::int64_t(d));
        }
        if (v.isString()) {
            const std::string s = strip(in, v.text(), Value::undefined(), true, true).str();
            char* end = nullptr;
            // strtoll reports overflow through errno and does not clear it on success, so an old
            // value has to be removed first.
            errno = 0;
            const long long i = std::strtoll(s.c_str(), &end, 10);
            // The whole string must be used up, so "12abc" is not taken as 12. The empty string
            // needs its own check, since there the end pointer also stands at the terminator.
            if (!s.empty() && end && *end == '\0' && errno == 0)
                return Value(std::int64_t(i));
            // Second try for text such as "3.9" or "1e3", which give 3 and 1000. The fraction is
            // cut off, not rounded.
            const double d = std::strtod(s.c_str(), &end);
            if (!s.empty() && end && *end == '\0' && std::fabs(d) < 9.2e18)
                return Value(std::int64_t(std::trunc(d)));
        }
        return fallback;
    }
    if (name == "float") {
        const Value fallback = argument(args, 0, "default", Value(0.0));
        if (v.isNumber() || v.isBool())
            return Value(v.isBool() ? double(std::get<bool>(v.v)) : v.number());
        if (v.isString()) {
            const std::string s = strip(in, v.text(), Value::undefined(), true, true).str();
            char* end = nullptr;
            const double d = std::strtod(s.c_str(), &end);
            if (!s.empty() && end && *end == '\0')
                return Value(d);
        }
        return fallback;
    }
    if (name == "abs") {
        // Goes through unaryOp() so that the smallest integer, which has no positive counterpart,
        // fails instead of overflowing.
        if (v.isInt())
            return v.integer() < 0 ? unaryOp(in, "-", v) : v;
        if (v.isFloat())
            return Value(std::fabs(v.number()));
        in.fail("bad operand type for abs(): '" + typeName(v) + "'");
    }
    if (name == "round") {
        const std::int64_t precision = needInt(in, argument(args, 0, "precision", Value(0)), "round");
        const std::string method = toText(argument(args, 1, "method", Value("common"))).str();
        if (!v.isNumber() && !v.isBool())
            in.fail("round needs a number");
        // Moves the wanted digit to the units place, rounds there and moves back. 0.25 with
        // precision 1 becomes 2.5, rounds to the even 2 and gives 0.2. The result is a float even
        // for precision 0.
        const double scale = std::pow(10.0, double(precision));
        const double x = (v.isBool() ? double(std::get<bool>(v.v)) : v.number()) * scale;
        double r;
        if (method == "common")
            r = std::nearbyint(x); // Python's round(): halves to even
        else if (method == "ceil")
            r = std::ceil(x);
        else if (method == "floor")
            r = std::floor(x);
        else
            in.fail("round: method must be common, ceil or floor");
        return Value(r / scale);
    }
    if (name == "select" || name == "reject")
        return selectOrReject(in, v, args, false, name == "select");
    if (name == "selectattr" || name == "rejectattr")
        return selectOrReject(in, v, args, true, name == "selectattr");
    if (name == "map") {
        List out;
        // Read by keyword only, because the first positional argument of map is a filter name.
        const Value attribute = argument(args, std::size_t(-1), "attribute");
        if (!attribute.isUndefined()) {
            // Stands in for items that lack the attribute; without it they stay in the result as
            // undefined values, so the output has as many items as the input.
            const Value fallback = argument(args, std::size_t(-1), "default");
            for (const Value& item : iterate(in, v)) {
                Value x = attributePath(in, item, attribute);
                out.push_back(x.isUndefined() && !fallback.isUndefined() ? fallback : x);
            }
            return Value(std::move(out));
        }
        if (args.positional.empty())
            in.fail("map needs a filter name or an attribute");
        const std::string filter = needText(in, args.positional[0], "map").str();
        Arguments rest;
        // What follows the filter name belongs to that filter, so map("replace", "a", "b") runs
        // replace("a", "b") on each item.
        rest.positional.assign(args.positional.begin() + 1, args.positional.end());
        rest.keywords = args.keywords;
        for (const Value& item : iterate(in, v)) {
            // applyFilter() takes its arguments by a non-const reference, so each item gets a
            // fresh copy and no call can affect the next.
            Arguments copy = rest;
            out.push_back(applyFilter(in, filter, item, copy));
        }
        return Value(std::move(out));
    }
    if (name == "unique") {
        List out;
        for (const Value& item : iterate(in, v)) {
            // Each item is compared with the results so far, because values are matched by
            // equals() without hashing or ordering. The step count grows with that work. The first
            // of several equal items is kept, in the original order.
            in.step(std::int64_t(out.size()));
            if (std::none_of(out.begin(), out.end(), [&](const Value& o) { return equals(o, item); }))
                out.push_back(item);
        }
        return Value(std::move(out));
    }
    if (name == "min" || name == "max") {
        const List items = iterate(in, v);
        if (items.empty())
            return Value::undefined(name);
        // Points into `items`, which lives until the return. The comparison is strict and max
        // flips its sign, so the first of several equal items wins in both cases.
        const Value* best = &items[0];
        for (const Value& item : items)
            if (compare(in, item, *best, "<") * (name == "min" ? 1 : -1) < 0)
                best = &item;
        return *best;
    }
    // The arguments come in the order reverse, case_sensitive, attribute. Case is ignored unless
    // asked for, so "b" sorts before "C".
    if (name == "sort")
        return sortList(in, iterate(in, v), truthy(argument(args, 0, "reverse", Value(false))),
                        truthy(argument(args, 1, "case_sensitive", Value(false))),
                        argument(args, 2, "attribute", Value(None{})));
    if (name == "dictsort") {
        if (!v.isDict())
            in.fail("dictsort needs a mapping");
        Arguments none;
        const Value items = *callMethod(in, v, "items", none);
        const bool caseSensitive = truthy(argument(args, 0, "case_sensitive", Value(false)));
        const std::string by = toText(argument(args, 1, "by", Value("key"))).str();
        const bool reverse = truthy(argument(args, 2, "reverse", Value(false)));
        // Each item is a key and value pair, so the integer attribute picks what to sort by: 1 for
        // the value and 0 for the key. Anything but "value" sorts by key.
        return sortList(in, items.list(), reverse, caseSensitive, Value(by == "value" ? 1 : 0));
    }
    // Adds with the template's own +, so overflow and type errors behave as they do in
    // expressions. The start value decides what can be summed: with the default 0 the items must
    // be numbers or booleans, and an empty input gives the start value.
    if (name == "sum") {
        const Value attribute = argument(args, 0, "attribute", Value(None{}));
        Value total = argument(args, 1, "start", Value(0));
        for (const Value& item : iterate(in, v))
            total =
                arithmetic(in, "+", total, present(attribute) ? attributePath(in, item, attribute) : item);
        return total;
    }
    if (name == "indent") {
        const Value width = argument(args, 0, "width", Value(4));
        // A string width is used as the padding itself, and a number gives that many spaces, none
        // if it is negative.
        const std::string pad =
            width.isString()
                ? width.text().str()
                : std::string(std::size_t(std::max<std::int64_t>(0, needInt(in, width, "indent"))), ' ');
        return Value(indent(toText(v), pad, truthy(argument(args, 1, "first", Value(false))),
                            truthy(argument(args, 2, "blank", Value(false)))));
    }
    in.fail("no filter named '" + name + "'");
}

} // namespace lm::tmpl
