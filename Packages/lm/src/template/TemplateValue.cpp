/*
 * Gives template values their behaviour: text with a trust mark per byte, dict lookup, truth,
 * equality and printing. Printing starts at toText or repr; toText hands lists and plain dicts to
 * repr, whose appendRepr walks them recursively and sends other non-string values back to toText.
 * Dict lookup and dict comparison both rest on equals, so a change there alters which keys count
 * as the same. The marks travel with the bytes through append, substr and the escaping in
 * stringRepr.
 */
#include "TemplateValue.h"

#include "lm/tokenizer/Utf8.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace lm::tmpl {

// Keeps the mask either empty or exactly as long as m_s, and non-empty only if some byte is
// untrusted; allTrusted and trustedAt depend on that.
void Text::append(const Text& other)
{
    if (other.m_s.empty())
        return;
    if (m_mask.empty() && other.m_mask.empty()) {
        m_s += other.m_s;
        return;
    }
    // One side has marks, so the side without them gets explicit zeros. This must happen before
    // m_s grows, while its size still counts only the old bytes.
    if (m_mask.empty())
        m_mask.assign(m_s.size(), 0);
    if (other.m_mask.empty())
        m_mask.append(other.m_s.size(), 0);
    else
        m_mask += other.m_mask;
    m_s += other.m_s;
}

void Text::append(std::string_view s, bool trusted)
{
    if (s.empty())
        return;
    if (!trusted || !m_mask.empty()) {
        // Changes nothing if a mask exists; otherwise marks the bytes already held as trusted.
        m_mask.resize(m_s.size(), 0);
        m_mask.append(s.size(), trusted ? 0 : 1);
    }
    m_s += s;
}

// The end is exclusive: (1, 3) of "abcd" gives "bc". An end past the text is clipped, but a begin
// past it, with end larger still, throws std::out_of_range.
Text Text::substr(std::size_t begin, std::size_t end) const
{
    Text out;
    if (end <= begin)
        return out;
    out.m_s = m_s.substr(begin, end - begin);
    // A slice with no untrusted byte drops its mask, so that allTrusted holds for it.
    if (!m_mask.empty()) {
        out.m_mask = m_mask.substr(begin, end - begin);
        if (out.m_mask.find('\1') == std::string::npos)
            out.m_mask.clear();
    }
    return out;
}

// Linear search. The pointer refers into items, so a later set that adds a key can invalidate it.
const Value* Dict::find(const Value& key) const
{
    for (const auto& [k, v] : items)
        if (equals(k, key))
            return &v;
    return nullptr;
}

// An existing entry keeps its place and its old key: setting True where 1 is present changes only
// the value under 1.
void Dict::set(Value key, Value value)
{
    for (auto& [k, v] : items)
        if (equals(k, key)) {
            v = std::move(value);
            return;
        }
    items.emplace_back(std::move(key), std::move(value));
}

bool truthy(const Value& value)
{
    struct Visitor {
        bool operator()(const Undefined&) const { return false; }
        bool operator()(const None&) const { return false; }
        bool operator()(bool b) const { return b; }
        bool operator()(std::int64_t i) const { return i != 0; }
        bool operator()(double d) const { return d != 0.0; }
        bool operator()(const Text& t) const { return !t.empty(); }
        bool operator()(const std::shared_ptr<const List>& l) const { return !l->empty(); }
        // A namespace is true even with no attributes, unlike an empty dict.
        bool operator()(const std::shared_ptr<Dict>& d) const { return d->isNamespace || !d->items.empty(); }
        bool operator()(const std::shared_ptr<const Callable>&) const { return true; }
    };
    return std::visit(Visitor{}, value.v);
}

bool equals(const Value& a, const Value& b)
{
    auto numeric = [](const Value& x) { return x.isNumber() || x.isBool(); };
    if (numeric(a) && numeric(b)) {
        auto asDouble = [](const Value& x) {
            return x.isBool() ? (std::get<bool>(x.v) ? 1.0 : 0.0) : x.number();
        };
        // Integers and bools are compared as int64, since a double cannot tell 9007199254740993
        // from 9007199254740992.
        if ((a.isInt() || a.isBool()) && (b.isInt() || b.isBool())) {
            auto asInt = [](const Value& x) {
                return x.isBool() ? std::int64_t(std::get<bool>(x.v)) : x.integer();
            };
            return asInt(a) == asInt(b);
        }
        return asDouble(a) == asDouble(b);
    }
    if (a.v.index() != b.v.index())
        return false;
    if (a.isUndefined() || a.isNone())
        return true;
    // Trust marks play no part in equality, so marked and unmarked text can match as the same dict
    // key.
    if (a.isString())
        return a.text().str() == b.text().str();
    if (a.isList()) {
        const List &x = a.list(), &y = b.list();
        if (x.size() != y.size())
            return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!equals(x[i], y[i]))
                return false;
        return true;
    }
    if (a.isDict()) {
        const Dict &x = a.dict(), &y = b.dict();
        // Has to precede the namespace test: a namespace equals itself and no other dict.
        if (&x == &y)
            return true;
        if (x.isNamespace || y.isNamespace || x.items.size() != y.items.size())
            return false;
        // Order is ignored. With equal sizes and the distinct keys that set maintains, finding
        // each key of x in y is enough.
        for (const auto& [k, v] : x.items) {
            const Value* other = y.find(k);
            if (!other || !equals(v, *other))
                return false;
        }
        return true;
    }
    return &a.callable() == &b.callable();
}

std::string typeName(const Value& value)
{
    // Indexed by the variant's alternative, so the order must match the declaration of Value::v.
    static const char* names[] = {"undefined", "NoneType", "bool", "int",     "float",
                                  "str",       "list",     "dict", "function"};
    if (value.isDict() && value.dict().isNamespace)
        return "Namespace";
    return names[value.v.index()];
}

std::string formatFloat(double d)
{
    // NaN and infinity leave first because their text has no exponent to split off below.
    if (std::isnan(d))
        return "nan";
    if (std::isinf(d))
        return d < 0 ? "-inf" : "inf";
    char buf[64];
    // Shortest digits that read back as d, then laid out as Python's repr does.
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    const std::size_t e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    // Reads the signed exponent, such as "+03", up to the terminator that std::string supplies;
    // to_chars writes none.
    const int exponent = std::atoi(sci.c_str() + e + 1);
    std::string sign;
    if (!mantissa.empty() && mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.')
            digits += c;
    // Positional layout. 0.00012 has digits "12" and exponent -4, giving "0." + "000" + "12"; 1500
    // has "15" and 3, giving "15" + "00" + ".0"; 1234.5 is split after four digits.
    if (exponent >= -4 && exponent < 16) {
        std::string out;
        if (exponent < 0) {
            out = "0." + std::string(std::size_t(-exponent - 1), '0') + digits;
        } else if (std::size_t(exponent) + 1 >= digits.size()) {
            out = digits + std::string(std::size_t(exponent) + 1 - digits.size(), '0') + ".0";
        } else {
            out =
                digits.substr(0, std::size_t(exponent) + 1) + "." + digits.substr(std::size_t(exponent) + 1);
        }
        return sign + out;
    }
    std::string out = digits.substr(0, 1);
    if (digits.size() > 1)
        out += "." + digits.substr(1);
    const int absExp = exponent < 0 ? -exponent : exponent;
    out += exponent < 0 ? "e-" : "e+";
    // The exponent has at least two digits: 1e-7 prints as "1e-07", 1e16 as "1e+16".
    if (absExp < 10)
        out += "0";
    out += std::to_string(absExp);
    return sign + out;
}

namespace {

void appendRepr(Text& out, const Value& value);

Text stringRepr(const Text& t)
{
    const std::string& s = t.str();
    // Double quotes are used only if the text has a single quote and no double one, so it's needs
    // no escape. With both kinds present, single quotes enclose and the inner ones are escaped.
    const bool single = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
    const char quote = single ? '"' : '\'';
    Text out;
    out.append(std::string(1, quote));
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = 0;
        const char32_t c = utf8::decode(s, i, &n);
        // The mark of a character's first byte covers its whole output, so an escape made from an
        // untrusted newline stays untrusted, while the enclosing quotes are trusted.
        const bool trusted = t.trustedAt(i);
        std::string piece;
        if (c == '\\')
            piece = "\\\\";
        else if (c == char32_t(quote))
            piece = std::string("\\") + quote;
        else if (c == '\n')
            piece = "\\n";
        else if (c == '\r')
            piece = "\\r";
        else if (c == '\t')
            piece = "\\t";
        else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(c));
            piece = buf;
        } else
            piece = s.substr(i, n);
        out.append(piece, trusted);
        i += n;
    }
    out.append(std::string(1, quote));
    return out;
}

void appendRepr(Text& out, const Value& value)
{
    if (value.isString()) {
        out.append(stringRepr(value.text()));
    } else if (value.isList()) {
        out.append(value.isTuple ? "(" : "[");
        bool first = true;
        for (const Value& item : value.list()) {
            if (!first)
                out.append(", ");
            first = false;
            appendRepr(out, item);
        }
        // A one-item tuple needs the trailing comma, as in (1,), to differ from a parenthesised
        // value.
        if (value.isTuple && value.list().size() == 1)
            out.append(",");
        out.append(value.isTuple ? ")" : "]");
    } else if (value.isDict() && !value.dict().isNamespace) {
        out.append("{");
        bool first = true;
        for (const auto& [k, v] : value.dict().items) {
            if (!first)
                out.append(", ");
            first = false;
            appendRepr(out, k);
            out.append(": ");
            appendRepr(out, v);
        }
        out.append("}");
    } else {
        // Cannot loop back here: toText calls repr only for lists and plain dicts, which were
        // handled above.
        out.append(toText(value));
    }
}

} // namespace

Text toText(const Value& value)
{
    struct Visitor {
        Text operator()(const Undefined&) const { return Text(); }
        Text operator()(const None&) const { return Text("None"); }
        Text operator()(bool b) const { return Text(b ? "True" : "False"); }
        Text operator()(std::int64_t i) const { return Text(std::to_string(i)); }
        Text operator()(double d) const { return Text(formatFloat(d)); }
        Text operator()(const Text& t) const { return t; }
        Text operator()(const std::shared_ptr<const List>&) const { return Text(); }
        Text operator()(const std::shared_ptr<Dict>& d) const
        {
            return Text(d->isNamespace ? "<Namespace>" : "");
        }
        Text operator()(const std::shared_ptr<const Callable>& c) const
        {
            return Text("<function " + c->name + ">");
        }
    };
    // Containers must leave before the visit, whose list and plain dict cases yield empty text and
    // exist because std::visit needs every alternative covered.
    if (value.isList() || (value.isDict() && !value.dict().isNamespace))
        return repr(value);
    return std::visit(Visitor{}, value.v);
}

// Differs from toText for a bare string, which gains quotes and escapes here.
Text repr(const Value& value)
{
    Text out;
    appendRepr(out, value);
    return out;
}

} // namespace lm::tmpl
