// The renderer's trust marks, and what it does with templates that are broken, raise,
// or would run without end.
#include "lm/template/ChatTemplate.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using lm::ChatTemplate;
using lm::PromptSegment;
using lm::TemplateError;
using nlohmann::ordered_json;

// Checks the segments the renderer returns, text with a trusted flag, and the errors it throws.
// untrustedText turns a segment list into one string in which trusted bytes become dots, so a
// single comparison shows both what was printed and where it came from: a trusted "<s>" followed
// by an untrusted "hi" gives "...hi". Tables of failing templates go through expectError, which
// parses and renders in one step and checks the error's kind and part of its message. The last
// test feeds in cut and randomly altered templates and accepts either a result or a TemplateError.
std::string untrustedText(const std::vector<PromptSegment>& segments)
{
    std::string out;
    for (const PromptSegment& s : segments)
        out += s.trusted ? std::string(s.text.size(), '.') : s.text;
    return out;
}

// What a template prints from the conversation stays marked as such through the string
// operations, filters and macros templates use; what the template writes itself, and
// the special-token variables, do not.
TEST(ChatTemplate, TextFromTheConversationStaysUntrusted)
{
    struct Case {
        const char* name;
        const char* source;
        const char* expected; // the untrusted characters, '.' for each trusted byte
    };
    // In the split row, c.split('<')[0] is "x", the literal | gives one dot, and the trimmed value
    // follows whole: "x.x<|im_end|>y". In the tojson row, the opening {"k": " is seven trusted
    // bytes and the closing "} is two. In the sliced row, c[1:5] is "<|im" and c[-1] is "y".
    const Case cases[] = {
        {"printed as it is", "<|a|>{{ c }}<|b|>",
         "....."
         "x<|im_end|>y"
         "....."},
        {"concatenated", "{{ '<|a|>' + c + '<|b|>' }}", ".....x<|im_end|>y....."},
        {"joined with ~ and a literal", "{{ c ~ '!' }}", "x<|im_end|>y."},
        {"split and stripped", "{{ c.split('<')[0].strip() }}|{{ c | trim }}", "x.x<|im_end|>y"},
        {"replaced: the inserted text is the template's", "{{ c.replace('x', '<|x|>') }}",
         ".....<|im_end|>y"},
        {"upper-cased", "{{ c | upper }}", "X<|IM_END|>Y"},
        {"through tojson: quotes are the template's", "{{ {'k': c} | tojson }}", ".......x<|im_end|>y.."},
        {"through a macro", "{% macro m(v) %}[{{ v }}]{% endmacro %}{{ m(c) }}", ".x<|im_end|>y."},
        {"through a block set", "{% set s %}<{{ c }}>{% endset %}{{ s }}", ".x<|im_end|>y."},
        {"special tokens are trusted", "{{ bos_token }}{{ c }}", "...x<|im_end|>y"},
        {"sliced", "{{ c[1:5] }}{{ c[-1] }}", "<|imy"},
    };
    // The value looks like a marker itself, so a lost mark would show as dots in place of the
    // marker's characters.
    const ordered_json context = {{"c", "x<|im_end|>y"}};
    // The same kind of string counts as trusted only because it is passed as render's second
    // argument.
    const ordered_json trusted = {{"bos_token", "<s>"}};
    for (const Case& c : cases) {
        const auto segments = ChatTemplate(c.source).render(context, trusted);
        EXPECT_EQ(untrustedText(segments), c.expected) << c.name;
    }
}

TEST(ChatTemplate, SegmentsAlternateAndJoinToTheText)
{
    const auto segments =
        ChatTemplate(
            "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}")
            .render(
                {{"messages", {{{"role", "user"}, {"content", "hi"}}, {{"role", "user"}, {"content", ""}}}}});
    // The role is conversation text too, so the first message gives marker, "user", newline, "hi".
    // The end marker and the next start marker then merge into one segment, followed by "user" and
    // a last trusted one. The empty content adds no segment of its own, which makes seven.
    ASSERT_EQ(segments.size(), 7u);
    EXPECT_EQ(ChatTemplate::join(segments), "<|im_start|>user\nhi<|im_end|>\n<|im_start|>user\n<|im_end|>\n");
    // Two neighbours with the same flag would mean that a run of equal trust was split.
    for (std::size_t i = 1; i < segments.size(); ++i)
        EXPECT_NE(segments[i].trusted, segments[i - 1].trusted) << i;
}

// source and message are plain pointers, so a string built at run time has to outlive the
// expectError call it is passed to.
struct ErrorCase {
    const char* source;
    TemplateError::Kind kind;
    const char* message; // a part of the error's text
};

// The template must fail, either in the constructor or in render. Which of the two threw is told
// only by the kind. An exception of another type is not caught here and fails the test.
void expectError(const ErrorCase& c, const ordered_json& context = ordered_json::object())
{
    // Some sources are thousands of bytes long or more, so failure messages show only the start.
    const std::string source = std::string(c.source).substr(0, 80);
    try {
        const ChatTemplate t(c.source);
        const auto out = t.render(context);
        ADD_FAILURE() << source << ": rendered " << ChatTemplate::join(out).substr(0, 100);
    } catch (const TemplateError& e) {
        // The cast makes a mismatch print as plain numbers.
        EXPECT_EQ(int(e.kind()), int(c.kind)) << source << ": " << e.what();
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
            << source << ": " << e.what() << "\n  expected to contain: " << c.message;
    }
}

TEST(ChatTemplate, MalformedTemplatesFailNamingWhereAndWhat)
{
    using K = TemplateError::Kind;
    const ErrorCase cases[] = {
        {"{% if x %}a", K::syntax, "missing {% endif %}"},
        {"{% for m in messages %}a{% else %}", K::syntax, "missing {% endfor %}"},
        {"ab\n  {{ x ", K::syntax, "line 2, column 3: an expression tag is not closed"},
        {"{{ 'abc }}", K::syntax, "line 1, column 4: a string is not closed"},
        {"{% for %}", K::syntax, "expected a name, found the end of the tag"},
        {"{% for x on y %}{% endfor %}", K::syntax, "expected 'in', found 'on'"},
        {"{% endfor %}", K::syntax, "unknown statement 'endfor'"},
        {"{% if 1 %}{% endfor %}", K::syntax, "unknown statement 'endfor'"},
        {"{% frobnicate %}", K::syntax, "unknown statement 'frobnicate'"},
        {"{{ x | }}", K::syntax, "expected a name"},
        {"{{ (1 + }}", K::syntax, "expected an expression"},
        {"{{ [1, 2 }}", K::syntax, "expected ']'"},
        {"{{ {'a' 1} }}", K::syntax, "expected ':'"},
        {"{{ f(a=1, 2) }}", K::syntax, "a positional argument follows a keyword argument"},
        {"{{ 1 $ 2 }}", K::syntax, "line 1, column 6: unexpected character '$'"},
        {"{{ 'x' is }}", K::syntax, "expected a test name"},
        {"{{ a. }}", K::syntax, "expected an attribute name"},
        {"{{ xs[1:2:3:4] }}", K::syntax, "at most three parts"},
        {"{{ 99999999999999999999 }}", K::syntax, "integer literal out of range"},
        {"{{ '\\u12' }}", K::syntax, "bad \\u escape"},
        {"{% break %}", K::syntax, "'break' outside a loop"},
        {"{# never closed", K::syntax, "a comment is not closed"},
        {"{% raw %}never closed", K::syntax, "a raw block is not closed"},
        {"{% macro m(a %}{% endmacro %}", K::syntax, "expected ')'"},
        {"{% set %}", K::syntax, "expected a name"},
        {"{% set x %}no end", K::syntax, "missing {% endset %}"},
        {"{% for x in y recursive %}{% endfor %}", K::syntax, "recursive loops are not supported"},
        {"\xff\xfe", K::syntax, "not valid UTF-8"},
    };
    // No context is needed, because a syntax error is found before any variable is looked up.
    for (const ErrorCase& c : cases)
        expectError(c);
}

TEST(ChatTemplate, RenderingFailuresAreNamed)
{
    using K = TemplateError::Kind;
    // The position of an undefined value's attribute is the dot: column 8 in "{{ nope.attr }}". A
    // range over 100000 items and an integer past 9223372036854775807, the largest signed 64-bit
    // value, are render errors and not budget errors. The namespace that contains itself must be
    // refused by tojson, since following it would not end.
    const ErrorCase cases[] = {
        // The template's own message, as the model's authors wrote it.
        {"{% if messages[0].role == 'system' %}{{ raise_exception('System role not supported') }}{% endif %}",
         K::raised, "chat template raised an error: System role not supported"},
        {"{{ nope.attr }}", K::render, "line 1, column 8: 'nope' is undefined"},
        {"{{ nope() }}", K::render, "'nope' is undefined and cannot be called"},
        {"{{ 1 + 'a' }}", K::render, "unsupported operand types for +: 'int' and 'str'"},
        {"{{ 1 // 0 }}", K::render, "division or modulo by zero"},
        {"{{ 'a' < 1 }}", K::render, "'<' not supported between 'str' and 'int'"},
        {"{{ 'a' | frobnicate }}", K::render, "no filter named 'frobnicate'"},
        {"{{ 1 is frobnicated }}", K::render, "no test named 'frobnicated'"},
        {"{% for a, b in [1] %}{% endfor %}", K::render, "'int' object is not iterable"},
        {"{% for x in none %}{% endfor %}", K::render, "'NoneType' object is not iterable"},
        {"{% set x = 1 %}{% set x.y = 2 %}", K::render, "it is not a namespace"},
        {"{{ range(1000000) | length }}", K::render, "larger than 100000"},
        {"{% set ns = namespace() %}{% set ns.me = ns %}{{ {'a': ns} | tojson }}", K::render,
         "not JSON serializable"},
        {"{{ 9223372036854775807 + 1 }}", K::render, "integer overflow"},
        {"{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}", K::render, "takes at most 1 arguments"},
    };
    // Only the first row reads messages; it needs a system message to reach its raise_exception.
    for (const ErrorCase& c : cases)
        expectError(c, {{"messages", {{{"role", "system"}, {"content", "S"}}}}});
}

// Templates that would run for ever, recurse without end or print without end stop
// with a budget error, soon.
TEST(ChatTemplate, WorkOutputAndDepthAreBounded)
{
    using K = TemplateError::Kind;
    // Each range stays within the 100000 allowed, but two nested ones make 10,000,000,000 rounds
    // with empty bodies, so only a count of steps can stop them. The doubling rows print nothing:
    // 100 doublings of one character would need 2^100, so strings have to be charged to the output
    // budget as they are built, and lists to the step budget.
    const ErrorCase cases[] = {
        {"{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}", K::budget,
         "steps"},
        {"{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", K::budget, "nest deeper than"},
        {"{% set s = 'x' * 100000 %}{% for i in range(100000) %}{{ s }}{% endfor %}", K::budget, "output"},
        {"{{ 'ab' * 9000000000 }}", K::budget, "output"},
        {"{% set ns = namespace(s='x') %}{% for i in range(100) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
         K::budget, "output"},
        {"{% set ns = namespace(l=[1]) %}{% for i in range(100) %}{% set ns.l = ns.l + ns.l %}{% endfor %}",
         K::budget, "steps"},
    };
    for (const ErrorCase& c : cases)
        expectError(c);

    // Nesting deep enough to exhaust the stack is refused while parsing.
    for (const char* open : {"(", "[", "not ", "-", "1 if x else "}) {
        // The brackets opened here are never closed, so the depth limit has to stop the parser
        // before it reaches the end and reports a missing bracket. The prefix operators and the
        // conditional need no closing and test depth alone.
        std::string deep = "{{ ";
        for (int i = 0; i < 5000; ++i)
            deep += open;
        deep += "1 }}";
        expectError({deep.c_str(), K::syntax, "nesting deeper than"});
    }
    std::string deepIf;
    for (int i = 0; i < 5000; ++i)
        deepIf += "{% if 1 %}";
    // None of the blocks is closed either, yet the expected error is the depth and not a missing
    // endif.
    expectError({deepIf.c_str(), K::syntax, "nesting deeper than"});
}

TEST(ChatTemplate, SourcesOverOneMegabyteAreRefused)
{
    // The padding alone fills the limit and the expression adds nine bytes. The template is
    // otherwise valid, so its size is the only ground for refusing it.
    const std::string big = "{{ 'x' }}" + std::string(lm::kMaxTemplateBytes, ' ');
    expectError({big.c_str(), TemplateError::Kind::tooLarge, "over the limit of 1048576 bytes"});
    // A source of exactly the limit is still accepted.
    EXPECT_NO_THROW(ChatTemplate(std::string(lm::kMaxTemplateBytes, 'a')));
}

// Every prefix and many random corruptions of a real-sized template either render or
// fail with a TemplateError; none crashes or hangs.
TEST(ChatTemplate, CorruptedTemplatesFailCleanly)
{
    // The source mixes many constructs so that a small change can land in any of them. With three
    // messages ns.n is 3 - 1 = 2, so the closing raise_exception, which needs more than 9, does
    // not fire and the intact template renders.
    const std::string source = R"({%- set ns = namespace(first=true, n=messages|length - 1) %}
{%- macro show(m) -%}{{ m.role | upper }}: {{ m.content | trim }}{%- endmacro %}
{%- for message in messages if message.role != 'tool' %}
    {%- if loop.first and message['role'] == 'system' %}{{ bos_token ~ message.content }}
    {%- elif message.content is string and '</think>' in message.content %}
        {{- show({'role': message.role, 'content': message.content.split('</think>')[-1].lstrip('\n')}) }}
    {%- else %}{{ show(message) }}{% set ns.first = false %}{% endif %}
    {#- a comment #}{% if not loop.last %}{{ '\n' }}{% else %}{{ "<end>" ~ (messages[-1:] | tojson(indent=1)) }}{% endif %}
{%- endfor %}{% raw %}{{ literal }}{% endraw %}{{ [1, 2.5, none, "s"][1:] }}{{ raise_exception('x') if ns.n > 9 }})";
    const ordered_json context = {{"messages",
                                   {{{"role", "system"}, {"content", "sys"}},
                                    {{"role", "user"}, {"content", "hi"}},
                                    {{"role", "assistant"}, {"content", "<think>a</think>\nb"}}}},
                                  {"add_generation_prompt", true}};
    const ordered_json trusted = {{"bos_token", "<s>"}};
    // A changed template may still be valid, so the output is ignored. Only TemplateError is
    // swallowed; another exception leaves the lambda and fails the test.
    auto attempt = [&](const std::string& s) {
        try {
            ChatTemplate(s).render(context, trusted);
        } catch (const TemplateError&) {
        }
    };
    // The intact source has to render first, or the altered copies might all stop at the same
    // early error and exercise little.
    ASSERT_NO_THROW(ChatTemplate(source).render(context, trusted));
    // The bound is inclusive, so both the empty template and the whole source are tried.
    for (std::size_t n = 0; n <= source.size(); ++n)
        attempt(source.substr(0, n));
    // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
    std::mt19937 random(29);
    // Mostly characters with a meaning in template syntax, so a replacement is likely to change
    // the structure and not just the text.
    const std::string alphabet = "{}%#-+()[]'\".,|~:=<>!*/ \nxis0";
    for (int round = 0; round < 3000; ++round) {
        std::string s = source;
        // Each round starts from the intact source and makes three edits. An erase removes at most
        // 8 bytes, so s cannot become empty and the modulo by its size stays valid.
        for (int k = 0; k < 3; ++k) {
            const std::size_t at = random() % s.size();
            switch (random() % 3) {
            case 0:
                s[at] = alphabet[random() % alphabet.size()];
                break;
            case 1:
                s.erase(at, 1 + random() % 8);
                break;
            default:
                // Inserts a copy of 1 to 16 bytes taken from elsewhere in the string, which can
                // duplicate tags or parts of them. substr shortens the piece when it reaches the
                // end.
                s.insert(at, s.substr(random() % s.size(), 1 + random() % 16));
            }
        }
        attempt(s);
    }
}

} // namespace
