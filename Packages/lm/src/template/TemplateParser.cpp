/*
 * Turns a chat template's text into a tree of statements and expressions, in two passes over one
 * normalised copy of the source. The first pass cuts the text into pieces, applying whitespace
 * control as it goes, and splits tags into tokens. The second reads the pieces in order by
 * recursive descent, with a method for each level of operator precedence. Both passes report
 * errors through a shared object that turns byte offsets into lines and columns, so tokens and
 * pieces carry offsets into that same copy. The first error throws, and no partial tree is
 * returned.
 */
#include "TemplateAst.h"

#include "lm/template/ChatTemplate.h"

#include "lm/tokenizer/Utf8.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <set>

namespace lm::tmpl {

namespace {

// Nesting of expressions and statements deeper than this is refused, so a hostile
// template cannot exhaust the stack while being parsed or rendered.
constexpr int kMaxNesting = 200;

// A word, literal or operator of a tag. Keywords have no type of their own: they are names the
// parser compares by text. The type is checked along with the text, so the string literal 'if' is
// not taken for the keyword.
struct Token {
    enum class Type { name, string, integer, number, op, end };
    Type type = Type::end;
    // The name, the operator, or a number's digits without underscores. Empty for a string, whose
    // content is in `value`.
    std::string text;
    Value value;
    std::size_t offset = 0;
};

// A piece of the source: text between tags, or one tag's tokens.
struct Piece {
    enum class Type { data, variable, block };
    Type type = Type::data;
    std::string text;
    // For a tag, where its "{" stands; for text, the first byte kept after trimming on the left.
    std::size_t offset = 0;
    std::vector<Token> tokens; // the last one is the end of the tag
};

// Builds a table of line starts once, so that finding a position takes a binary search and a scan
// of one line.
class Source {
public:
    explicit Source(const std::string& text) : m_text(text)
    {
        m_lineStarts.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n')
                m_lineStarts.push_back(i + 1);
    }
    const std::string& text() const { return m_text; }
    Position position(std::size_t offset) const
    {
        const auto it = std::upper_bound(m_lineStarts.begin(), m_lineStarts.end(), offset);
        const std::size_t line = std::size_t(it - m_lineStarts.begin());
        // Columns count characters, not bytes.
        int column = 1;
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. The second
        // bound matters for an offset past the end of the text.
        for (std::size_t i = m_lineStarts[line - 1]; i < offset && i < m_text.size(); ++i)
            if ((static_cast<unsigned char>(m_text[i]) & 0xC0) != 0x80)
                ++column;
        return {int(line), column};
    }
    // Being noreturn, it lets a method such as parsePrimary() end on a failure without returning a
    // value.
    [[noreturn]] void fail(std::size_t offset, const std::string& what) const
    {
        const Position p = position(offset);
        throw TemplateError(TemplateError::Kind::syntax, "chat template syntax error at line " +
                                                             std::to_string(p.line) + ", column " +
                                                             std::to_string(p.column) + ": " + what);
    }

private:
    // A reference, not a copy: the string must outlive this object and whatever reads through it.
    const std::string& m_text;
    std::vector<std::size_t> m_lineStarts;
};

// ASCII letters and the underscore. A non-ASCII letter outside a string therefore ends in
// lexTag()'s "unexpected character" error.
bool isNameStart(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isNameChar(char c)
{
    return isNameStart(c) || (c >= '0' && c <= '9');
}
// Unlike std::isspace, this accepts negative char values, which the bytes of non-ASCII characters
// have where char is signed, and it does not depend on the locale.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Jinja's string literals read backslash escapes as Python does.
std::string unescape(const Source& src, std::size_t offset, std::string_view body)
{
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        // A backslash that is the last character has nothing to escape and is kept.
        if (body[i] != '\\' || i + 1 == body.size()) {
            out += body[i];
            continue;
        }
        const char c = body[++i];
        switch (c) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'v':
            out += '\v';
            break;
        case 'a':
            out += '\a';
            break;
        case '0':
            out += '\0';
            break;
        case '\\':
            out += '\\';
            break;
        case '\'':
            out += '\'';
            break;
        case '"':
            out += '"';
            break;
        // A backslash before a line break joins the two lines: neither character goes out.
        case '\n':
            break;
        case 'x':
        case 'u':
        case 'U': {
            // Near the end of the string substr() returns fewer digits than asked for, which the
            // size check below catches.
            const std::size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
            const std::string hex(body.substr(i + 1, n));
            if (hex.size() != n || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                src.fail(offset, "bad \\" + std::string(1, c) + " escape in a string");
            // The digits were checked first because strtoul would also take a sign or leading
            // blanks, and would stop quietly at a bad character.
            const unsigned long cp = std::strtoul(hex.c_str(), nullptr, 16);
            // Surrogates and values above 0x10FFFF have no UTF-8 form. An \x escape names a code
            // point too, not a byte: \xe9 adds the two bytes of U+00E9.
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                src.fail(offset, "escape names no character");
            utf8::append(out, char32_t(cp));
            // `i` stands on the letter, so adding n puts it on the last digit and the loop's ++i
            // steps past. For \x41 at offset 0, i goes from 1 to 3 and the next character is read
            // at 4.
            i += n;
            break;
        }
        default:
            // An unknown escape keeps its backslash, as in Python: \d stays two characters.
            out += '\\';
            out += c;
        }
    }
    return out;
}

// Splits the source at its tags. What is kept of a stretch of text depends on the tags on both
// sides: `after` in run() remembers what the tag on the left asked for, and the modifier of the
// tag on the right is read ahead.
class Lexer {
public:
    explicit Lexer(const Source& src) : m_src(src), m_s(src.text()) {}

    std::vector<Piece> run()
    {
        std::vector<Piece> pieces;
        After after = After::nothing;
        std::size_t pos = 0;
        while (pos <= m_s.size()) {
            // A "{" opens a tag when "{", "%" or "#" follows. Other braces, as in JSON written out
            // in a template, are text, and the search goes on behind them.
            std::size_t open = m_s.find('{', pos);
            while (open != std::string::npos && open + 1 < m_s.size() && m_s[open + 1] != '{' &&
                   m_s[open + 1] != '%' && m_s[open + 1] != '#')
                open = m_s.find('{', open + 1);
            // A "{" as the very last character is text as well.
            if (open != std::string::npos && open + 1 >= m_s.size())
                open = std::string::npos;
            const std::size_t dataEnd = open == std::string::npos ? m_s.size() : open;
            std::size_t dataStart = pos;
            // The left edge is settled first; the trimming on the right then stops at dataStart,
            // so the two cannot cross when the text is all whitespace.
            if (after == After::stripAll) {
                while (dataStart < dataEnd && isSpace(m_s[dataStart]))
                    ++dataStart;
            } else if (after == After::trimNewline) {
                if (dataStart < dataEnd && m_s[dataStart] == '\n')
                    ++dataStart;
                else if (dataStart + 1 < dataEnd && m_s[dataStart] == '\r' && m_s[dataStart + 1] == '\n')
                    dataStart += 2;
            }
            std::size_t keepEnd = dataEnd;
            if (open != std::string::npos) {
                const char kind = m_s[open + 1];
                const char modifier = open + 2 < m_s.size() ? m_s[open + 2] : '\0';
                // The '-' strips newlines too, where the branch below takes just the blanks of one
                // line. A '+' switches that branch off, and variable tags do not use it.
                if (modifier == '-') {
                    while (keepEnd > dataStart && isSpace(m_s[keepEnd - 1]))
                        --keepEnd;
                } else if (kind != '{' && modifier != '+') {
                    // lstrip_blocks: spaces and tabs between a line's start and a block tag.
                    std::size_t p = keepEnd;
                    while (p > dataStart && (m_s[p - 1] == ' ' || m_s[p - 1] == '\t'))
                        --p;
                    // In "a\n  {% if x %}" the scan stops behind the newline and the two spaces
                    // go; in "a {% if x %}" it stops behind "a" and the space stays. The character
                    // at p - 1 may lie before dataStart: a newline trimmed after the previous tag
                    // still counts as a line start, while the "}" of a tag on the same line does
                    // not.
                    if (p == 0 || m_s[p - 1] == '\n')
                        keepEnd = p;
                }
            }
            if (keepEnd > dataStart)
                pieces.push_back(
                    {Piece::Type::data, m_s.substr(dataStart, keepEnd - dataStart), dataStart, {}});
            if (open == std::string::npos)
                break;
            pos = open + 2;
            // The modifier has already acted on the text to its left. It must be skipped here, or
            // lexTag() would read the dash of "{{- x }}" as a minus sign.
            if (pos < m_s.size() && (m_s[pos] == '-' || m_s[pos] == '+'))
                ++pos;
            const char kind = m_s[open + 1];
            if (kind == '#') {
                // Comments do not nest: the first "#}" ends the comment, whatever stands before
                // it.
                const std::size_t close = m_s.find("#}", pos);
                if (close == std::string::npos)
                    m_src.fail(open, "a comment is not closed");
                // `pos` is already past an opening dash, so in "{#-#}" it equals `close` and that
                // one dash does not count as a closing one too.
                const bool strip = close > pos && m_s[close - 1] == '-';
                after = strip ? After::stripAll : After::trimNewline;
                pos = close + 2;
                continue;
            }
            Piece tag;
            tag.type = kind == '{' ? Piece::Type::variable : Piece::Type::block;
            tag.offset = open;
            pos = lexTag(pos, kind == '{' ? '}' : '%', tag.tokens, open);
            // lexTag() reports a closing '-' through this member, not through its return value.
            const bool strip = m_stripRight;
            // A raw tag adds no piece of its own. readRaw() consumes everything through the endraw
            // tag and sets `after` for the text behind it, so the assignment below is skipped.
            if (tag.type == Piece::Type::block && isRawTag(tag.tokens)) {
                pos = readRaw(pos, strip, pieces, after);
                continue;
            }
            // A newline after "%}" is dropped, one after "}}" is kept.
            after = strip ? After::stripAll : kind == '%' ? After::trimNewline : After::nothing;
            pieces.push_back(std::move(tag));
        }
        return pieces;
    }

private:
    // Whitespace control of the tag before the current text: '-' strips it all, a block
    // tag (trim_blocks) removes one newline.
    enum class After { nothing, stripAll, trimNewline };

    // The two tokens are the word and the end token. With anything more in the tag it is not a raw
    // tag, and the parser refuses it as an unknown statement.
    static bool isRawTag(const std::vector<Token>& tokens)
    {
        return tokens.size() == 2 && tokens[0].type == Token::Type::name && tokens[0].text == "raw";
    }

    // {% raw %} ... {% endraw %}: the text between goes out as it is.
    std::size_t readRaw(std::size_t pos, bool stripStart, std::vector<Piece>& pieces, After& after)
    {
        std::size_t search = pos;
        while (true) {
            const std::size_t open = m_s.find("{%", search);
            if (open == std::string::npos)
                m_src.fail(pos, "a raw block is not closed");
            std::size_t p = open + 2;
            const bool stripLeft = p < m_s.size() && m_s[p] == '-';
            if (p < m_s.size() && (m_s[p] == '-' || m_s[p] == '+'))
                ++p;
            while (p < m_s.size() && isSpace(m_s[p]))
                ++p;
            // A "{%" that does not begin a complete endraw tag is part of the raw text. The search
            // resumes two bytes on, so other tags can stand inside the block unread.
            if (m_s.compare(p, 6, "endraw") != 0) {
                search = open + 2;
                continue;
            }
            p += 6;
            while (p < m_s.size() && isSpace(m_s[p]))
                ++p;
            bool stripRight = false;
            if (p < m_s.size() && m_s[p] == '-') {
                stripRight = true;
                ++p;
            }
            if (m_s.compare(p, 2, "%}") != 0) {
                search = open + 2;
                continue;
            }
            std::size_t b = pos, e = open;
            // stripStart is the dash that closed the raw tag. Without it one newline is dropped,
            // as after other block tags.
            if (stripStart)
                while (b < e && isSpace(m_s[b]))
                    ++b;
            else if (b < e && m_s[b] == '\n')
                ++b;
            if (stripLeft)
                while (e > b && isSpace(m_s[e - 1]))
                    --e;
            if (e > b)
                pieces.push_back({Piece::Type::data, m_s.substr(b, e - b), b, {}});
            // The endraw tag acts as a block tag on the text that follows it.
            after = stripRight ? After::stripAll : After::trimNewline;
            return p + 2;
        }
    }

    // Tokens of one tag, up to its closing delimiter; returns the position after it.
    std::size_t lexTag(std::size_t pos, char closer, std::vector<Token>& tokens, std::size_t open)
    {
        // Cleared for each tag, so the dash of an earlier tag does not carry over.
        m_stripRight = false;
        int depth = 0;
        while (true) {
            while (pos < m_s.size() && isSpace(m_s[pos]))
                ++pos;
            if (pos >= m_s.size())
                m_src.fail(open,
                           closer == '}' ? "an expression tag is not closed" : "a block tag is not closed");
            const char c = m_s[pos];
            // Closers are not looked for inside a dict literal. In "{{ {'a': {'b': 1}} }}" the
            // first "}}" is met at depth 2 and read as two operators; the second is met at depth 0
            // and ends the tag.
            if (depth == 0) {
                // This must come before the operators are tried, or the dash would be read as a
                // minus. The compare length of 2 covers the closer and its brace, and the return
                // skips all three characters.
                if (c == '-' && m_s.compare(pos + 1, 2, std::string{closer, '}'}) == 0) {
                    m_stripRight = true;
                    tokens.push_back({Token::Type::end, "", {}, pos});
                    return pos + 3;
                }
                if (c == '+' && m_s.compare(pos + 1, 2, std::string{closer, '}'}) == 0) {
                    tokens.push_back({Token::Type::end, "", {}, pos});
                    return pos + 3;
                }
                if (c == closer && pos + 1 < m_s.size() && m_s[pos + 1] == '}') {
                    tokens.push_back({Token::Type::end, "", {}, pos});
                    return pos + 2;
                }
            }
            Token t;
            t.offset = pos;
            if (isNameStart(c)) {
                std::size_t e = pos;
                while (e < m_s.size() && isNameChar(m_s[e]))
                    ++e;
                t.type = Token::Type::name;
                t.text = m_s.substr(pos, e - pos);
                pos = e;
            } else if (c >= '0' && c <= '9') {
                std::size_t e = pos;
                bool isFloat = false;
                while (e < m_s.size() && ((m_s[e] >= '0' && m_s[e] <= '9') || m_s[e] == '_'))
                    ++e;
                // The dot belongs to the number when a digit follows it: 1.5 is one token, while
                // in 1.x the dot stays an operator.
                if (e + 1 < m_s.size() && m_s[e] == '.' && m_s[e + 1] >= '0' && m_s[e + 1] <= '9') {
                    isFloat = true;
                    ++e;
                    while (e < m_s.size() && ((m_s[e] >= '0' && m_s[e] <= '9') || m_s[e] == '_'))
                        ++e;
                }
                if (e < m_s.size() && (m_s[e] == 'e' || m_s[e] == 'E')) {
                    // `f` looks ahead and `e` moves when a digit is found, so 1e3 is the float
                    // 1000 while 2em is the integer 2 followed by the name em.
                    std::size_t f = e + 1;
                    if (f < m_s.size() && (m_s[f] == '+' || m_s[f] == '-'))
                        ++f;
                    if (f < m_s.size() && m_s[f] >= '0' && m_s[f] <= '9') {
                        isFloat = true;
                        e = f;
                        while (e < m_s.size() && m_s[e] >= '0' && m_s[e] <= '9')
                            ++e;
                    }
                }
                // Underscores may separate digits but strtod and strtoll stop at them, so they are
                // taken out: 1_000 is read as 1000.
                std::string digits;
                for (std::size_t i = pos; i < e; ++i)
                    if (m_s[i] != '_')
                        digits += m_s[i];
                if (isFloat) {
                    t.type = Token::Type::number;
                    t.value = Value(std::strtod(digits.c_str(), nullptr));
                } else {
                    // strtoll reports overflow through errno and does not reset it on success, so
                    // it has to be cleared first. The largest literal accepted is
                    // 9223372036854775807.
                    errno = 0;
                    const long long v = std::strtoll(digits.c_str(), nullptr, 10);
                    if (errno == ERANGE)
                        m_src.fail(pos, "integer literal out of range");
                    t.type = Token::Type::integer;
                    t.value = Value(std::int64_t(v));
                }
                t.text = digits;
                pos = e;
            } else if (c == '\'' || c == '"') {
                std::size_t e = pos + 1;
                while (e < m_s.size() && m_s[e] != c) {
                    // The byte after a backslash is skipped, so an escaped quote does not end the
                    // string. With a backslash at the end of the source this moves `e` past the
                    // size, which is why the check below uses >=.
                    if (m_s[e] == '\\')
                        ++e;
                    ++e;
                }
                if (e >= m_s.size())
                    m_src.fail(pos, "a string is not closed");
                t.type = Token::Type::string;
                t.value =
                    Value(Text(unescape(m_src, pos, std::string_view(m_s).substr(pos + 1, e - pos - 1))));
                pos = e + 1;
            } else {
                // Matching stops at the first hit, so two-character operators must stand before
                // their one-character prefixes. With "/" ahead of "//", `a // b` would be read as
                // two divisions. A "!" without "=" matches nothing and is refused.
                static const char* ops[] = {"//", "**", "==", "!=", "<=", ">=", "+", "-", "*",
                                            "/",  "%",  "~",  "<",  ">",  "=",  "(", ")", "[",
                                            "]",  "{",  "}",  ",",  ".",  ":",  "|"};
                const char* found = nullptr;
                for (const char* op : ops)
                    if (m_s.compare(pos, std::char_traits<char>::length(op), op) == 0) {
                        found = op;
                        break;
                    }
                if (!found)
                    m_src.fail(pos, std::string("unexpected character '") + c + "'");
                t.type = Token::Type::op;
                t.text = found;
                pos += t.text.size();
                // Only braces can be mistaken for the end of a tag ({{ {'a': 1}}}).
                if (t.text == "{")
                    ++depth;
                else if (t.text == "}" && depth > 0)
                    --depth;
            }
            tokens.push_back(std::move(t));
        }
    }

    const Source& m_src;
    const std::string& m_s;
    // Whether the tag last read by lexTag() was closed with a dash.
    bool m_stripRight = false;
};

// Reads the tokens of one tag at a time. A parse method starts with peek() on the first token of
// its construct and leaves it on the first token behind. One token of lookahead is enough except
// for "not in" and for keyword arguments, which look at two.
class Parser {
public:
    Parser(const Source& src, std::vector<Piece> pieces) : m_src(src), m_pieces(std::move(pieces)) {}

    Body parse()
    {
        std::string ended;
        // With no enders the body runs to the end of the source. A stray {% endif %} is then
        // passed to parseStatement(), which refuses it as an unknown statement.
        Body body = parseBody({}, ended);
        return body;
    }

private:
    // ---- statements ----

    // Statements up to a block tag whose first word is in `enders` (left unread; its
    // word is put in `ended`), or to the end of the source when `enders` is empty.
    Body parseBody(const std::set<std::string>& enders, std::string& ended)
    {
        Body body;
        while (m_piece < m_pieces.size()) {
            // The reference stays good while startTag() and nested bodies move m_piece on, because
            // m_pieces is not resized during parsing.
            Piece& p = m_pieces[m_piece];
            if (p.type == Piece::Type::data) {
                auto s = std::make_unique<Stmt>();
                s->kind = Stmt::Kind::text;
                s->pos = m_src.position(p.offset);
                // The text can be moved out because the cursor does not go back to a piece.
                s->text = std::move(p.text);
                body.push_back(std::move(s));
                ++m_piece;
                continue;
            }
            // This advances m_piece before the tag is read, so the branches below do not advance
            // it again.
            startTag();
            if (p.type == Piece::Type::variable) {
                auto s = std::make_unique<Stmt>();
                s->kind = Stmt::Kind::output;
                s->pos = m_src.position(p.offset);
                s->expr = parseExpression();
                expectEnd();
                body.push_back(std::move(s));
                continue;
            }
            const Token& word = peek();
            if (word.type != Token::Type::name)
                m_src.fail(word.offset, "a block tag must start with a statement name");
            // Tested before parseStatement(), which does not know these words. The caller passes
            // the word with next() and reads the rest of the same tag, such as the condition of an
            // elif.
            if (enders.count(word.text)) {
                ended = word.text;
                return body;
            }
            body.push_back(parseStatement());
        }
        // The set is sorted, so its last element is the word that closes the block: from elif,
        // else and endif the message names endif.
        if (!enders.empty())
            m_src.fail(m_src.text().size(), "missing {% " + *enders.rbegin() + " %} before the end");
        return body;
    }

    // Reads one block tag and, for block statements, everything through the closing tag. A branch
    // must finish its own tag with expectEnd() before it calls parseBody(), since nested tags move
    // the cursor and there is no way back. When parseBody() returns, the cursor is on the ending
    // tag: next() passes its word and expectEnd() refuses anything extra.
    std::unique_ptr<Stmt> parseStatement()
    {
        const Token word = next();
        auto s = std::make_unique<Stmt>();
        s->pos = m_src.position(word.offset);
        // Lives until the method returns, so the bodies parsed below count as nested in this
        // statement.
        NestingGuard guard(*this, word.offset);
        const std::string& w = word.text;
        if (w == "if") {
            s->kind = Stmt::Kind::ifElse;
            s->conditions.push_back(parseExpression());
            expectEnd();
            // conditions[i] goes with bodies[i], and one body more than there are conditions is
            // the else part: an if with one elif and an else gives two conditions and three
            // bodies. After else, endif is the sole ender, so another elif or else is refused as
            // an unknown statement.
            while (true) {
                std::string ended;
                s->bodies.push_back(parseBody({"elif", "else", "endif"}, ended));
                next();
                if (ended == "elif") {
                    s->conditions.push_back(parseExpression());
                    expectEnd();
                } else if (ended == "else") {
                    expectEnd();
                    std::string end;
                    s->bodies.push_back(parseBody({"endif"}, end));
                    next();
                    expectEnd();
                    break;
                } else {
                    expectEnd();
                    break;
                }
            }
        } else if (w == "for") {
            s->kind = Stmt::Kind::forLoop;
            s->targets = parseTargets();
            expectName("in");
            s->expr = parseTernaryFree();
            if (peekName("if")) {
                next();
                s->filter = parseTernaryFree();
            }
            if (peekName("recursive"))
                m_src.fail(peek().offset, "recursive loops are not supported");
            expectEnd();
            std::string ended;
            // Counts the loop's body but not its else part, so a break inside the else part needs
            // an enclosing loop.
            ++m_loopDepth;
            s->bodies.push_back(parseBody({"else", "endfor"}, ended));
            --m_loopDepth;
            next();
            expectEnd();
            // A second body is the else part; a loop without one has a single body.
            if (ended == "else") {
                std::string end;
                s->bodies.push_back(parseBody({"endfor"}, end));
                next();
                expectEnd();
            }
        } else if (w == "set") {
            s->kind = Stmt::Kind::set;
            const Token& first = expectNameToken();
            s->targets.push_back(first.text);
            // In `set ns.x = 1` the target is ns and the attribute x. This form takes one target,
            // so a comma after it ends in the "expected '='" error.
            if (peekOp(".")) {
                next();
                s->attribute = expectNameToken().text;
            } else {
                while (peekOp(",")) {
                    next();
                    s->targets.push_back(expectNameToken().text);
                }
            }
            if (peekOp("=")) {
                next();
                s->expr = parseTuple();
                expectEnd();
            } else {
                // Without "=" this is the block form, whose rendered body goes to one plain name;
                // `set a, b` and `set ns.x` are refused.
                if (!s->attribute.empty() || s->targets.size() != 1)
                    m_src.fail(peek().offset, "expected '='");
                if (peekOp("|")) { // {% set x | filter %}...{% endset %}
                    s->filter = parseFilterChain(nullptr);
                }
                expectEnd();
                std::string ended;
                s->bodies.push_back(parseBody({"endset"}, ended));
                next();
                expectEnd();
            }
        } else if (w == "macro") {
            s->kind = Stmt::Kind::macro;
            s->targets.push_back(expectNameToken().text);
            s->parameters = parseParameters();
            expectEnd();
            std::string ended;
            s->bodies.push_back(parseBody({"endmacro"}, ended));
            next();
            // A name after endmacro is passed over without being compared with the macro's name.
            if (peek().type == Token::Type::name)
                next(); // {% endmacro name %}
            expectEnd();
        } else if (w == "call") {
            s->kind = Stmt::Kind::callBlock;
            // A parenthesis directly after the word call holds the block's own parameters:
            // `call(item) show(items)` has the parameter item and the call show(items).
            if (peekOp("("))
                s->parameters = parseParameters();
            s->expr = parseExpression();
            // The call has to be the outermost node: in `show()|upper` that is a filter, so it is
            // refused.
            if (s->expr->kind != Expr::Kind::call)
                m_src.fail(word.offset, "{% call %} needs a call");
            expectEnd();
            std::string ended;
            s->bodies.push_back(parseBody({"endcall"}, ended));
            next();
            expectEnd();
        } else if (w == "filter") {
            s->kind = Stmt::Kind::filterBlock;
            // The first filter's name follows the word filter without a bar, hence the false.
            s->filter = parseFilterChain(nullptr, false);
            expectEnd();
            std::string ended;
            s->bodies.push_back(parseBody({"endfilter"}, ended));
            next();
            expectEnd();
        } else if (w == "break" || w == "continue") {
            if (m_loopDepth == 0)
                m_src.fail(word.offset, "'" + w + "' outside a loop");
            s->kind = w == "break" ? Stmt::Kind::breakLoop : Stmt::Kind::continueLoop;
            expectEnd();
        } else if (w == "generation") {
            // transformers' marker of the assistant's text; it renders its body as it is.
            s->kind = Stmt::Kind::scope;
            expectEnd();
            std::string ended;
            s->bodies.push_back(parseBody({"endgeneration"}, ended));
            next();
            expectEnd();
        } else {
            m_src.fail(word.offset, "unknown statement '" + w + "'");
        }
        return s;
    }

    // Names of a for loop, with or without parentheses: `k, v` and `(k, v)` give the same list,
    // but an opened parenthesis must be closed.
    std::vector<std::string> parseTargets()
    {
        std::vector<std::string> names;
        const bool paren = peekOp("(");
        if (paren)
            next();
        names.push_back(expectNameToken().text);
        while (peekOp(",")) {
            next();
            names.push_back(expectNameToken().text);
        }
        if (paren)
            expectOp(")");
        return names;
    }

    std::vector<MacroParameter> parseParameters()
    {
        std::vector<MacroParameter> params;
        expectOp("(");
        // The test runs again after a comma, so a trailing comma is accepted and "()" gives an
        // empty list. A parameter without "=" keeps a null defaultValue.
        while (!peekOp(")")) {
            MacroParameter p;
            p.name = expectNameToken().text;
            if (peekOp("=")) {
                next();
                p.defaultValue = parseExpression();
            }
            params.push_back(std::move(p));
            if (!peekOp(","))
                break;
            next();
        }
        expectOp(")");
        return params;
    }

    // ---- expressions ----

    // An expression, or several separated by commas as a tuple (set a, b = 1, 2).
    ExprPtr parseTuple()
    {
        const std::size_t offset = peek().offset;
        ExprPtr first = parseExpression();
        if (!peekOp(","))
            return first;
        auto t = make(Expr::Kind::tuple, offset);
        t->args.push_back(std::move(first));
        while (peekOp(",")) {
            next();
            // A comma at the end of the tag closes the tuple, so `set a = 1,` makes a tuple of one
            // element.
            if (peek().type == Token::Type::end)
                break;
            t->args.push_back(parseExpression());
        }
        return t;
    }

    ExprPtr parseExpression()
    {
        NestingGuard guard(*this, peek().offset);
        ExprPtr value = parseOr();
        // `a if b else c` becomes a node with the arguments b, a, c, condition first; without else
        // the third is null. The part after else is a whole expression, so `a if b else c if d
        // else e` groups to the right. The loop goes round again for `a if b if c`, which makes
        // the first conditional the value of the second.
        while (peekName("if")) {
            const Token t = next();
            auto c = make(Expr::Kind::conditional, t.offset);
            c->args.push_back(parseOr());
            c->args.push_back(std::move(value));
            if (peekName("else")) {
                next();
                c->args.push_back(parseExpression());
            } else {
                c->args.push_back(nullptr);
            }
            value = std::move(c);
        }
        return value;
    }

    // For loop iterables and filters: no ternary, since "if" there is the loop filter.
    ExprPtr parseTernaryFree() { return parseOr(); }

    // The loosest binary level. This and the other binary levels take their operands from the next
    // tighter one and loop over their own operators, which groups to the left: 7 - 2 - 1 is (7 -
    // 2) - 1, so 4. `a or b and c` is a or (b and c).
    ExprPtr parseOr()
    {
        ExprPtr left = parseAnd();
        while (peekName("or")) {
            const Token t = next();
            left = binary("or", std::move(left), parseAnd(), t.offset);
        }
        return left;
    }

    ExprPtr parseAnd()
    {
        ExprPtr left = parseNot();
        while (peekName("and")) {
            const Token t = next();
            left = binary("and", std::move(left), parseNot(), t.offset);
        }
        return left;
    }

    ExprPtr parseNot()
    {
        if (peekName("not")) {
            const Token t = next();
            NestingGuard guard(*this, t.offset);
            auto u = make(Expr::Kind::unary, t.offset);
            u->name = "not";
            // Calling itself allows `not not x`. The operand includes a comparison, so `not a ==
            // b` negates a == b.
            u->args.push_back(parseNot());
            return u;
        }
        return parseCompare();
    }

    ExprPtr parseCompare()
    {
        ExprPtr left = parseMath1();
        while (true) {
            // The reference outlives the calls to next() below, which move an index and leave the
            // token list as it is, so t.offset still names the operator.
            const Token& t = peek();
            std::string op;
            if (t.type == Token::Type::op && (t.text == "==" || t.text == "!=" || t.text == "<" ||
                                              t.text == ">" || t.text == "<=" || t.text == ">=")) {
                op = t.text;
                next();
            } else if (peekName("in")) {
                op = "in";
                next();
            } else if (peekName("not") && m_pos + 1 < tokens().size() &&
                       tokens()[m_pos + 1].type == Token::Type::name && tokens()[m_pos + 1].text == "in") {
                // Two words make one operator here. A "not" without "in" behind it is no
                // comparison and is left unread for the caller.
                op = "notin";
                next();
                next();
            } else {
                return left;
            }
            left = binary(op, std::move(left), parseMath1(), t.offset);
        }
    }

    ExprPtr parseMath1()
    {
        ExprPtr left = parseConcat();
        while (peekOp("+") || peekOp("-")) {
            const Token t = next();
            left = binary(t.text, std::move(left), parseConcat(), t.offset);
        }
        return left;
    }

    // "~" binds tighter than "+" and "-", so `1 + 2 ~ 3` joins 2 and 3 before it adds.
    ExprPtr parseConcat()
    {
        ExprPtr left = parseMath2();
        while (peekOp("~")) {
            const Token t = next();
            left = binary("~", std::move(left), parseMath2(), t.offset);
        }
        return left;
    }

    ExprPtr parseMath2()
    {
        ExprPtr left = parsePow();
        while (peekOp("*") || peekOp("/") || peekOp("//") || peekOp("%")) {
            const Token t = next();
            left = binary(t.text, std::move(left), parsePow(), t.offset);
        }
        return left;
    }

    ExprPtr parsePow()
    {
        ExprPtr left = parseUnary();
        // Chained powers group to the left as in jinja2: 2 ** 3 ** 2 is 8 ** 2 = 64, where Python
        // gives 512. The sign belongs to the operand, so -2 ** 2 is 4.
        while (peekOp("**")) {
            const Token t = next();
            left = binary("**", std::move(left), parseUnary(), t.offset);
        }
        return left;
    }

    // As jinja2: the filters and tests after a negated operand apply to the negation
    // (-3|abs is 3).
    ExprPtr parseUnary(bool withFilter = true)
    {
        ExprPtr value;
        if (peekOp("-") || peekOp("+")) {
            const Token t = next();
            NestingGuard guard(*this, t.offset);
            value = make(Expr::Kind::unary, t.offset);
            value->name = t.text;
            // The inner call takes the suffixes, so -x.y negates x.y. Passing false leaves filters
            // and tests to the outer call, which puts them around the negation.
            value->args.push_back(parseUnary(false));
        } else {
            value = parsePrimary();
        }
        value = parsePostfix(std::move(value));
        return withFilter ? parseFilterExpression(std::move(value)) : std::move(value);
    }

    ExprPtr parsePrimary()
    {
        const Token t = next();
        NestingGuard guard(*this, t.offset);
        switch (t.type) {
        case Token::Type::string: {
            // Adjacent literals join, as in Python.
            std::string s = t.value.text().str();
            while (peek().type == Token::Type::string)
                s += next().value.text().str();
            auto e = make(Expr::Kind::literal, t.offset);
            e->value = Value(Text(s));
            return e;
        }
        case Token::Type::integer:
        case Token::Type::number: {
            auto e = make(Expr::Kind::literal, t.offset);
            e->value = t.value;
            return e;
        }
        case Token::Type::name: {
            // The constants are accepted in the spelling of Jinja and of Python; any other word
            // becomes a variable name.
            auto e = make(Expr::Kind::literal, t.offset);
            if (t.text == "true" || t.text == "True")
                e->value = Value(true);
            else if (t.text == "false" || t.text == "False")
                e->value = Value(false);
            else if (t.text == "none" || t.text == "None")
                e->value = Value(None{});
            else {
                e->kind = Expr::Kind::name;
                e->name = t.text;
            }
            return e;
        }
        case Token::Type::op:
            if (t.text == "(") {
                if (peekOp(")")) {
                    next();
                    return make(Expr::Kind::tuple, t.offset);
                }
                ExprPtr inner = parseExpression();
                // The comma makes the tuple, not the parentheses: (x) is x itself and (x,) a tuple
                // of one element.
                if (peekOp(",")) {
                    auto tuple = make(Expr::Kind::tuple, t.offset);
                    tuple->args.push_back(std::move(inner));
                    while (peekOp(",")) {
                        next();
                        if (peekOp(")"))
                            break;
                        tuple->args.push_back(parseExpression());
                    }
                    inner = std::move(tuple);
                }
                expectOp(")");
                return inner;
            }
            if (t.text == "[") {
                auto list = make(Expr::Kind::list, t.offset);
                // The bracket is tested again after a comma, so [1, 2,] has two elements. At the
                // end of the tag parseExpression() fails, so an unclosed list does not loop
                // forever.
                while (!peekOp("]")) {
                    list->args.push_back(parseExpression());
                    if (!peekOp(","))
                        break;
                    next();
                }
                expectOp("]");
                return list;
            }
            if (t.text == "{") {
                auto dict = make(Expr::Kind::dict, t.offset);
                while (!peekOp("}")) {
                    // Keys and values alternate in `args`: {'a': 1, 'b': 2} gives four entries.
                    dict->args.push_back(parseExpression());
                    expectOp(":");
                    dict->args.push_back(parseExpression());
                    if (!peekOp(","))
                        break;
                    next();
                }
                expectOp("}");
                return dict;
            }
            // An operator that cannot begin an expression falls through to the error below the
            // switch.
            break;
        case Token::Type::end:
            m_src.fail(t.offset, "unexpected end of tag, expected an expression");
        }
        m_src.fail(t.offset, "unexpected '" + t.text + "'");
    }

    // Each suffix wraps the value read so far, so in `a.b[0](c)` the call is the outermost node,
    // around the item, around the attribute.
    ExprPtr parsePostfix(ExprPtr value)
    {
        while (true) {
            if (peekOp(".")) {
                const Token t = next();
                const Token& name = peek();
                auto e = make(Expr::Kind::attribute, t.offset);
                if (name.type == Token::Type::name) {
                    e->name = next().text;
                } else if (name.type == Token::Type::integer) { // x.0 is x[0]
                    e->kind = Expr::Kind::item;
                    auto index = make(Expr::Kind::literal, name.offset);
                    index->value = next().value;
                    e->args.push_back(std::move(value));
                    e->args.push_back(std::move(index));
                    value = std::move(e);
                    continue;
                } else {
                    m_src.fail(name.offset, "expected an attribute name after '.'");
                }
                e->args.push_back(std::move(value));
                // The object is the node's first argument, and the new node is the object for the
                // next suffix.
                value = std::move(e);
            } else if (peekOp("[")) {
                const Token t = next();
                NestingGuard guard(*this, t.offset);
                value = parseSubscript(std::move(value), t.offset);
            } else if (peekOp("(")) {
                const Token t = next();
                NestingGuard guard(*this, t.offset);
                auto call = make(Expr::Kind::call, t.offset);
                call->args.push_back(std::move(value));
                parseCallArguments(*call);
                value = std::move(call);
            } else {
                return value;
            }
        }
    }

    ExprPtr parseSubscript(ExprPtr value, std::size_t offset)
    {
        // Start, stop and stride; a part left out stays null.
        std::array<ExprPtr, 3> parts;
        bool isSlice = false;
        int part = 0;
        while (!peekOp("]")) {
            if (peekOp(":")) {
                next();
                isSlice = true;
                // Each colon moves to the next part, so `part` stays within 0 to 2 when it is used
                // as an index.
                if (++part > 2)
                    m_src.fail(offset, "a slice has at most three parts");
                continue;
            }
            // A second expression without a colon between, as in x[1 2] or x[1, 2], would
            // overwrite the first.
            if (parts[part])
                m_src.fail(peek().offset, "expected ']'");
            parts[part] = parseExpression();
        }
        expectOp("]");
        auto e = make(isSlice ? Expr::Kind::slice : Expr::Kind::item, offset);
        e->args.push_back(std::move(value));
        if (!isSlice) {
            if (!parts[0])
                m_src.fail(offset, "empty subscript");
            e->args.push_back(std::move(parts[0]));
        } else {
            // Missing parts go in as null, so a slice has four arguments: x[::2] gives x, null,
            // null, 2.
            for (auto& p : parts)
                e->args.push_back(std::move(p));
        }
        return e;
    }

    // "(" already read: positional and keyword arguments up to ")".
    void parseCallArguments(Expr& call)
    {
        while (!peekOp(")")) {
            if (peek().type == Token::Type::name && m_pos + 1 < tokens().size() &&
                tokens()[m_pos + 1].type == Token::Type::op && tokens()[m_pos + 1].text == "=") {
                // The lexer makes "==" one token, so `f(a == 1)` does not come here and passes a
                // comparison by position.
                const std::string name = next().text;
                next();
                call.keywords.emplace_back(name, parseExpression());
            } else {
                if (!call.keywords.empty())
                    m_src.fail(peek().offset, "a positional argument follows a keyword argument");
                // Appended behind what the caller has put in `args` first: the callee of a call,
                // or the value under test.
                call.args.push_back(parseExpression());
            }
            if (!peekOp(","))
                break;
            next();
        }
        expectOp(")");
    }

    // Filters and tests may follow one another, each applied to the result so far: `x|length is
    // odd` tests the filtered value.
    ExprPtr parseFilterExpression(ExprPtr value)
    {
        while (true) {
            if (peekOp("|")) {
                value = parseFilterChain(std::move(value));
            } else if (peekName("is")) {
                const Token t = next();
                auto test = make(Expr::Kind::test, t.offset);
                if (peekName("not")) {
                    next();
                    test->negated = true;
                }
                const Token& name = peek();
                if (name.type != Token::Type::name &&
                    !(name.type == Token::Type::op && (name.text == "==" || name.text == "!=")))
                    m_src.fail(name.offset, "expected a test name after 'is'");
                // Any word serves as a test name, including keywords: in `x is in [1, 2]` the test
                // is "in" and the list its argument.
                test->name = next().text;
                test->args.push_back(std::move(value));
                if (peekOp("(")) {
                    next();
                    parseCallArguments(*test);
                } else if (startsTestArgument()) {
                    // A bare argument is one operand with its suffixes, without operators or
                    // filters. In `n is divisibleby 3 and m` it is 3, and a "|" after it would
                    // filter the test's result.
                    test->args.push_back(parsePostfix(parsePrimary()));
                }
                value = std::move(test);
            } else {
                return value;
            }
        }
    }

    // `x is divisibleby 3`, `x is sameas none`: a test may take one bare argument.
    bool startsTestArgument()
    {
        const Token& t = peek();
        if (t.type == Token::Type::string || t.type == Token::Type::integer || t.type == Token::Type::number)
            return true;
        // These words carry on the surrounding expression. Without the exclusion, `x is defined
        // and y` would take "and" as the argument of defined.
        if (t.type == Token::Type::name)
            return t.text != "and" && t.text != "or" && t.text != "else" && t.text != "if" &&
                   t.text != "in" && t.text != "is" && t.text != "not";
        return t.type == Token::Type::op && (t.text == "[" || t.text == "{");
    }

    // One or more "| name(args)"; `value` may be null (filter blocks, block set).
    ExprPtr parseFilterChain(ExprPtr value, bool leadingBar = true)
    {
        // Without a leading bar the first pass goes straight to the name; later passes need a "|".
        bool first = true;
        while ((first && !leadingBar) || peekOp("|")) {
            if (!(first && !leadingBar))
                next();
            first = false;
            const Token name = expectNameToken();
            auto f = make(Expr::Kind::filter, name.offset);
            f->name = name.text;
            // The value comes first and call arguments after it. The last filter is the outermost
            // node: x|trim|upper is upper around trim around x. With a null start, the innermost
            // filter has a null first argument.
            f->args.push_back(std::move(value));
            if (peekOp("(")) {
                next();
                parseCallArguments(*f);
            }
            value = std::move(f);
        }
        return value;
    }

    // ---- helpers ----

    struct NestingGuard {
        // Counts one level for as long as the guard lives. Parentheses cost two, one in
        // parsePrimary() and one in parseExpression(), so 99 of them around a name in a top-level
        // output tag reach 2 * (99 + 1) = 200 and still pass.
        NestingGuard(Parser& p, std::size_t offset) : parser(p)
        {
            // When this throws, the destructor does not run and the count stays raised. That has
            // no effect, because the exception leaves parseTemplate() and the parser is gone.
            if (++parser.m_nesting > kMaxNesting)
                parser.m_src.fail(offset, "nesting deeper than " + std::to_string(kMaxNesting));
        }
        ~NestingGuard() { --parser.m_nesting; }
        Parser& parser;
    };

    void startTag()
    {
        m_pos = 0;
        ++m_piece;
    }
    // m_piece is one past the tag being read, so startTag() must have run first; at 0 the index
    // would wrap around.
    const std::vector<Token>& tokens() const { return m_pieces[m_piece - 1].tokens; }
    // In range because lexTag() ends each tag's tokens with an end token and next() does not go
    // past it.
    const Token& peek() const { return tokens()[m_pos]; }
    // At the end of the tag it returns the end token again and stays put, so callers may read on
    // and fail on that token.
    Token next()
    {
        const Token& t = tokens()[m_pos];
        if (t.type != Token::Type::end)
            ++m_pos;
        return t;
    }
    bool peekOp(const char* op) const
    {
        const Token& t = peek();
        return t.type == Token::Type::op && t.text == op;
    }
    bool peekName(const char* name) const
    {
        const Token& t = peek();
        return t.type == Token::Type::name && t.text == name;
    }
    void expectOp(const char* op)
    {
        if (!peekOp(op))
            m_src.fail(peek().offset, std::string("expected '") + op + "'" + found());
        next();
    }
    void expectName(const char* name)
    {
        if (!peekName(name))
            m_src.fail(peek().offset, std::string("expected '") + name + "'" + found());
        next();
    }
    Token expectNameToken()
    {
        if (peek().type != Token::Type::name)
            m_src.fail(peek().offset, "expected a name" + found());
        return next();
    }
    // A check that consumes nothing; the next startTag() leaves the tag.
    void expectEnd()
    {
        if (peek().type != Token::Type::end)
            m_src.fail(peek().offset, "expected the end of the tag" + found());
    }
    // The tail of an error message. A string token has no text, so its value is shown instead.
    std::string found() const
    {
        const Token& t = peek();
        if (t.type == Token::Type::end)
            return ", found the end of the tag";
        return ", found '" + (t.type == Token::Type::string ? t.value.text().str() : t.text) + "'";
    }

    ExprPtr make(Expr::Kind kind, std::size_t offset)
    {
        auto e = std::make_unique<Expr>();
        e->kind = kind;
        e->pos = m_src.position(offset);
        return e;
    }
    ExprPtr binary(const std::string& op, ExprPtr left, ExprPtr right, std::size_t offset)
    {
        auto e = make(Expr::Kind::binary, offset);
        e->name = op;
        e->args.push_back(std::move(left));
        e->args.push_back(std::move(right));
        return e;
    }

    const Source& m_src;
    std::vector<Piece> m_pieces;
    // The next piece to read, one past the open tag.
    std::size_t m_piece = 0;
    // The next token within the open tag.
    std::size_t m_pos = 0;
    int m_nesting = 0;
    int m_loopDepth = 0;
};

} // namespace

Body parseTemplate(const std::string& source)
{
    // The limit applies to the source as given and is checked before the text is scanned or
    // copied.
    if (source.size() > kMaxTemplateBytes)
        throw TemplateError(TemplateError::Kind::tooLarge,
                            "chat template is " + std::to_string(source.size()) +
                                " bytes, over the limit of " + std::to_string(kMaxTemplateBytes) + " bytes");
    // The later passes go byte by byte, and the column count relies on well-formed UTF-8.
    if (!utf8::isValid(source))
        throw TemplateError(TemplateError::Kind::syntax, "chat template is not valid UTF-8");
    // As Jinja reads a source: newlines normalised to \n, one trailing newline dropped.
    std::string text;
    text.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        // "\r\n" and a lone "\r" each become a single "\n", so the later passes can treat "\n" as
        // the line end. Offsets refer to this copy, not to the caller's string.
        if (source[i] == '\r') {
            text += '\n';
            if (i + 1 < source.size() && source[i + 1] == '\n')
                ++i;
        } else {
            text += source[i];
        }
    }
    // At most one goes: a source ending in two newlines keeps the first.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    // `src` refers to `text`, and the lexer and parser refer to `src`, so they must be declared in
    // this order and stay alive until parse() returns. The pieces hold copies of their text, so
    // the tree does not depend on these locals.
    const Source src(text);
    Lexer lexer(src);
    Parser parser(src, lexer.run());
    return parser.parse();
}

} // namespace lm::tmpl
