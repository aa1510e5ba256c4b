/*
 * Checks how MarkdownDocument::parse() turns Markdown into a flat list of MarkdownBlock values,
 * and which addresses isOpenableLink() accepts. Most tests come in pairs: a _data function fills a
 * table of named rows, and QtTest runs the slot of the same name once for each row. The small
 * builder functions make the expected blocks, leaving unnamed fields at their defaults so that a
 * stray value in the result also counts as a difference. Besides ordinary syntax, the rows cover
 * markup written in the reply, refused link schemes, extreme nesting and a very long text.
 */
#include "Features/Chat/MarkdownDocument.h"

#include <QtTest>

namespace {

using Kind = MarkdownBlock::Kind;

// Base of the other builders, which set the fields of their own kind on top of it.
MarkdownBlock block(Kind kind, const QString& text = {})
{
    MarkdownBlock b;
    b.kind = kind;
    b.text = text;
    return b;
}

MarkdownBlock heading(int level, const QString& text)
{
    MarkdownBlock b = block(MarkdownBlock::Heading, text);
    b.level = level;
    return b;
}

// The defaults describe a top-level, unnumbered, unchecked item; an ordered item has to pass its
// depth to reach the number.
MarkdownBlock item(MarkdownBlock::ListKind listKind, const QString& text, int depth = 1, int number = 0,
                   bool checked = false)
{
    MarkdownBlock b = block(MarkdownBlock::ListItem, text);
    b.listKind = listKind;
    b.listDepth = depth;
    b.number = number;
    b.checked = checked;
    return b;
}

MarkdownBlock quote(const QString& text, int depth)
{
    MarkdownBlock b = block(MarkdownBlock::Quote, text);
    b.quoteDepth = depth;
    return b;
}

// Code goes into its own field as raw text, and the text field stays empty.
MarkdownBlock code(const QString& language, const QString& raw)
{
    MarkdownBlock b = block(MarkdownBlock::CodeBlock);
    b.language = language;
    b.code = raw;
    return b;
}

MarkdownBlock image(const QString& alt, const QString& url)
{
    MarkdownBlock b = block(MarkdownBlock::Image);
    b.alt = alt;
    b.url = url;
    return b;
}

MarkdownBlock table(const QStringList& header, const QList<QStringList>& rows, const QList<int>& alignments)
{
    MarkdownBlock b = block(MarkdownBlock::Table);
    b.header = header;
    b.rows = rows;
    b.alignments = alignments;
    return b;
}

// Must match the parser's output character for character, style included. The argument is the code
// after escaping.
const QString kCodeSpan = QStringLiteral("<span style=\"font-family:'JetBrains Mono'; font-size:13px; "
                                         "background-color:#ececf1; white-space:pre-wrap;\">%1</span>");
// Callers fill both places with one arg() call. It replaces them in a single pass, so percent
// escapes in an address, such as %22, are not taken for place markers.
const QString kLink = QStringLiteral("<a href=\"%1\"><span style=\"color:#10a37f;\">%2</span></a>");

// Gives a failed comparison a readable form, one line per block. For tables it prints the header
// cells but only the number of rows and alignments.
QString describe(const QList<MarkdownBlock>& blocks)
{
    QStringList out;
    for (const MarkdownBlock& b : blocks)
        out << QStringLiteral("{kind=%1 text=%2 level=%3 q=%4 l=%5 lk=%6 chk=%7 n=%8 lang=%9 code=%10 "
                              "head=%11 rows=%12 al=%13 alt=%14 url=%15}")
                   .arg(int(b.kind))
                   .arg(b.text)
                   .arg(b.level)
                   .arg(b.quoteDepth)
                   .arg(b.listDepth)
                   .arg(int(b.listKind))
                   .arg(b.checked)
                   .arg(b.number)
                   .arg(b.language, b.code, b.header.join(u'|'))
                   .arg(b.rows.size())
                   .arg(b.alignments.size())
                   .arg(b.alt, b.url);
    return out.join(u'\n');
}

} // namespace

class MarkdownDocumentTest : public QObject {
    Q_OBJECT
private slots:
    void blocks_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QList<MarkdownBlock>>("expected");
        using B = MarkdownBlock;

        QTest::newRow("empty") << "" << QList<B>{};
        QTest::newRow("headings") << "# One\n## Two\n###### Six"
                                  << QList<B>{heading(1, "One"), heading(2, "Two"), heading(6, "Six")};
        // A line of dashes right under text makes a level 2 heading, not a thematic break.
        QTest::newRow("setext heading") << "Title\n---" << QList<B>{heading(2, "Title")};
        // A plain line break becomes a space, two spaces before the break make it a <br/>, and a
        // blank line starts a new block.
        QTest::newRow("paragraphs, soft and hard breaks")
            << "a\nb  \nc\n\nnext" << QList<B>{block(B::Paragraph, "a b<br/>c"), block(B::Paragraph, "next")};
        QTest::newRow("inline styles")
            << "*em* **strong** ~~gone~~ `x < y`"
            << QList<B>{
                   block(B::Paragraph, "<i>em</i> <b>strong</b> <s>gone</s> " + kCodeSpan.arg("x &lt; y"))};
        QTest::newRow("thematic break")
            << "a\n\n***\n\nb"
            << QList<B>{block(B::Paragraph, "a"), block(B::ThematicBreak), block(B::Paragraph, "b")};
        // Nesting is a number on each block rather than a tree, so the inner quote follows the
        // outer one as a sibling with depth 2.
        QTest::newRow("block quote, nested")
            << "> outer\n>> inner\n\nafter"
            << QList<B>{quote("outer", 1), quote("inner", 2), block(B::Paragraph, "after")};
        // The two spaces of indent place the ordered list inside item b, hence depth 2. Its
        // numbering starts at the 3 that was written.
        QTest::newRow("bullet list with a nested ordered one")
            << "- a\n- b\n\n  3. c\n  4. d"
            << QList<B>{item(B::Bullet, "a"), item(B::Bullet, "b"), item(B::Ordered, "c", 2, 3),
                        item(B::Ordered, "d", 2, 4)};
        // The kind is decided per item, so an item without a checkbox stays a bullet in a list of
        // tasks.
        QTest::newRow("task list") << "- [ ] todo\n- [x] done\n- plain"
                                   << QList<B>{item(B::Task, "todo"), item(B::Task, "done", 1, 0, true),
                                               item(B::Bullet, "plain")};
        // Code inside an item is a block of its own that carries the item's list depth.
        MarkdownBlock inItem = code("sh", "ls");
        inItem.listDepth = 1;
        QTest::newRow("list item with a code block")
            << "1. run\n\n   ```sh\n   ls\n   ```" << QList<B>{item(B::Ordered, "run", 1, 1), inItem};
        // Only the first word after the fence is the language. The blank line inside the code is
        // kept, and the line break before the closing fence is dropped.
        QTest::newRow("fence with a language and info") << "```python title=x\nprint(1)\n\nprint(2)\n```"
                                                        << QList<B>{code("python", "print(1)\n\nprint(2)")};
        QTest::newRow("fence without a language")
            << "```\n<b>raw</b>\n```" << QList<B>{code("", "<b>raw</b>")};
        QTest::newRow("indented code") << "    x = 1\n    y = 2" << QList<B>{code("", "x = 1\ny = 2")};
        // The first row has three cells under four headers and is filled up with an empty one. A
        // column without colons counts as left-aligned, and cells hold inline markup, as "*a*"
        // shows.
        QTest::newRow("table with alignments")
            << "| L | C | R | N |\n|:--|:-:|--:|---|\n| *a* | b | c |\n| 1 | 2 | 3 | 4 |"
            << QList<B>{table(
                   {"L", "C", "R", "N"}, {{"<i>a</i>", "b", "c", ""}, {"1", "2", "3", "4"}},
                   {int(Qt::AlignLeft), int(Qt::AlignHCenter), int(Qt::AlignRight), int(Qt::AlignLeft)})};
        // The alt text keeps its angle brackets unescaped, unlike the text of a paragraph.
        QTest::newRow("image alone is its text and address")
            << "![a <cat>](http://example.com/cat.png)"
            << QList<B>{image("a <cat>", "http://example.com/cat.png")};
        // Within a paragraph just the alt text survives, and the image address is dropped.
        QTest::newRow("image among words is its text") << "see ![the cat](http://example.com/c.png) here"
                                                       << QList<B>{block(B::Paragraph, "see the cat here")};
    }

    void blocks()
    {
        QFETCH(QString, markdown);
        QFETCH(QList<MarkdownBlock>, expected);
        const QList<MarkdownBlock> actual = MarkdownDocument::parse(markdown);
        // Prints both lists in full, which shows which field differs.
        if (actual != expected)
            QFAIL(qPrintable("got\n" + describe(actual) + "\nwanted\n" + describe(expected)));
    }

    // Everything the reply wrote reaches Qt's rich text as text, never as markup.
    void hostileTextIsEscaped_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("text");
        QTest::newRow("script tag inline") << "hi <script>alert(1)</script>"
                                           << "hi &lt;script&gt;alert(1)&lt;/script&gt;";
        // Raw HTML becomes a paragraph of escaped text, with its line breaks kept as <br/>.
        QTest::newRow("html block")
            << "<div onclick=\"x\">\n'a' & b\n</div>"
            << "&lt;div onclick=&quot;x&quot;&gt;<br/>&#39;a&#39; &amp; b<br/>&lt;/div&gt;";
        // Decoding gives "<b> &amp;", and escaping that gives back exactly what was written.
        // Leaving out the decoding would turn "&lt;" into "&amp;lt;".
        QTest::newRow("entities decoded, then escaped") << "&lt;b&gt; &amp;amp;"
                                                        << "&lt;b&gt; &amp;amp;";
        QTest::newRow("quotes") << "\"double\" 'single'"
                                << "&quot;double&quot; &#39;single&#39;";
        QTest::newRow("img tag") << "<img src=\"http://x/y.png\">"
                                 << "&lt;img src=&quot;http://x/y.png&quot;&gt;";
        // The label is escaped as text, while the address is percent-encoded, which leaves no
        // quote in it to end the href attribute.
        QTest::newRow("link text and address")
            << "[<b>x</b>](https://a.example/?q=\"><script>)"
            << kLink.arg("https://a.example/?q=%22%3E%3Cscript%3E", "&lt;b&gt;x&lt;/b&gt;");
        QTest::newRow("inline code") << "`<i>&'\"`" << kCodeSpan.arg("&lt;i&gt;&amp;&#39;&quot;");
    }

    void hostileTextIsEscaped()
    {
        QFETCH(QString, markdown);
        QFETCH(QString, text);
        const QList<MarkdownBlock> blocks = MarkdownDocument::parse(markdown);
        // QCOMPARE returns from the test when it fails, so first() is not reached with an empty
        // list.
        QCOMPARE(blocks.size(), 1);
        QCOMPARE(blocks.first().text, text);
    }

    // A refused address leaves the label as plain text with no anchor around it.
    void links_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("text");
        QTest::newRow("https") << "[site](https://example.com/a)"
                               << kLink.arg("https://example.com/a", "site");
        // The scheme is matched without regard to case and written out in lower case.
        QTest::newRow("http") << "[site](HTTP://example.com)" << kLink.arg("http://example.com", "site");
        QTest::newRow("mailto") << "[mail](mailto:me@example.com)"
                                << kLink.arg("mailto:me@example.com", "mail");
        QTest::newRow("bare autolink")
            << "go to www.example.com now"
            << "go to " + kLink.arg("http://www.example.com", "www.example.com") + " now";
        // The inner parentheses are balanced and belong to the address, so no stray bracket is
        // left after the label.
        QTest::newRow("javascript") << "[click](javascript:alert(1))"
                                    << "click";
        QTest::newRow("javascript, mixed case") << "[click](JavaScript:alert(1))"
                                                << "click";
        // An autolink's label is the address itself, so the address remains visible as text.
        QTest::newRow("angle autolink javascript") << "<javascript:alert(1)>"
                                                   << "javascript:alert(1)";
        QTest::newRow("file") << "[passwd](file:///etc/passwd)"
                              << "passwd";
        QTest::newRow("data") << "[d](data:text/html,<b>x</b>)"
                              << "d";
        QTest::newRow("data, base64") << "[d](data:text/html;base64,PGI+)"
                                      << "d";
        QTest::newRow("relative") << "[rel](/local/path)"
                                  << "rel";
        QTest::newRow("http without a host") << "[h](http:///x)"
                                             << "h";
    }

    void links()
    {
        QFETCH(QString, markdown);
        QFETCH(QString, text);
        const QList<MarkdownBlock> blocks = MarkdownDocument::parse(markdown);
        QCOMPARE(blocks.size(), 1);
        QCOMPARE(blocks.first().text, text);
    }

    // A known scheme is not sufficient: mailto with nothing after it is refused, as is an address
    // without a scheme.
    void openableLinks_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("openable");
        QTest::newRow("https") << "https://example.com" << true;
        QTest::newRow("http") << "http://example.com/a?b" << true;
        QTest::newRow("mailto") << "mailto:a@b.c" << true;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("ftp") << "ftp://example.com" << false;
        QTest::newRow("no scheme") << "example.com" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("empty mailto") << "mailto:" << false;
    }

    void openableLinks()
    {
        QFETCH(QString, url);
        QFETCH(bool, openable);
        QCOMPARE(MarkdownDocument::isOpenableLink(url), openable);
    }

    // Nesting past the cap is flattened, not followed: no deep recursion, and
    // nothing of the text is lost.
    void deepNestingIsFlattened_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::newRow("quotes") << QString(5000, u'>') + " deep";
        QString lists;
        // Item i is indented by 2 * i spaces, so each one nests in the item before it, 300 levels
        // deep.
        for (int i = 0; i < 300; ++i)
            lists += QString(i * 2, u' ') + "- deep\n";
        QTest::newRow("lists") << lists;
        QTest::newRow("emphasis") << QString(3000, u'*') + "deep" + QString(3000, u'*');
        // Only the outermost pair of brackets is followed by an address; the others are literal
        // text.
        QTest::newRow("links") << QString(3000, u'[') + "deep" + QString(3000, u']') + "(http://x.y)";
    }

    void deepNestingIsFlattened()
    {
        QFETCH(QString, markdown);
        const QList<MarkdownBlock> blocks = MarkdownDocument::parse(markdown);
        QVERIFY(!blocks.isEmpty());
        // The cap applies to quote and list depth added together, not to each alone.
        for (const MarkdownBlock& b : blocks)
            QVERIFY(b.quoteDepth + b.listDepth <= MarkdownDocument::kMaxDepth);
        QVERIFY(blocks.last().text.contains("deep"));
    }

    void largeReply()
    {
        // Seven blocks: heading, paragraph, two list items, table, code and quote. The closing
        // blank line keeps the quote from running into the next heading.
        QString chunk =
            QStringLiteral("## Part\n\nSome *text* with `code` and a [link](https://example.com).\n\n"
                           "- one\n- [x] two\n\n| a | b |\n|---|--:|\n| 1 | 2 |\n\n"
                           "```cpp\nint main() { return 0; }\n```\n\n> quoted <tag> & more\n\n");
        QString markdown;
        while (markdown.size() < 1024 * 1024)
            markdown += chunk;
        const QList<MarkdownBlock> blocks = MarkdownDocument::parse(markdown);
        const int chunks = int(markdown.size() / chunk.size());
        QCOMPARE(blocks.size(), chunks * 7);
        // Index 7 is the first block of the second chunk, so a heading here shows that the chunks
        // did not merge.
        QCOMPARE(blocks.at(7).kind, MarkdownBlock::Heading);
    }
};

QTEST_GUILESS_MAIN(MarkdownDocumentTest)
#include "MarkdownDocumentTest.moc"
