/*
 * Turns Markdown into a flat list of blocks. parse has cmark-gfm build a node tree, and a Renderer
 * walks it in document order, appending a block for each piece and passing the quote and list
 * depth down as arguments. Text inside a block goes through inlines and inlineNode, which build Qt
 * rich text and escape the reply's own characters on the way. Both walks recurse, so each has a
 * depth limit beyond which the rest of a subtree becomes plain text through plainText, which
 * doesn't recurse.
 */
#include "MarkdownDocument.h"

#include <QUrl>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <memory>

namespace {

// Inline nesting deeper than this (emphasis in emphasis ...) is shown as its text.
constexpr int kMaxInlineDepth = 32;

// Freeing a node frees its whole subtree, so only the document root may be owned this way.
struct NodeFree {
    void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct ParserFree {
    void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct IterFree {
    void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};

// Node types that carry no literal give a null pointer here, which becomes an empty string;
// plainText relies on this to call it on containers too.
QString literal(cmark_node* node)
{
    const char* text = cmark_node_get_literal(node);
    return text ? QString::fromUtf8(text) : QString();
}

// Extension nodes have no public type constants; their names are stable.
bool typeIs(cmark_node* node, const char* name)
{
    return qstrcmp(cmark_node_get_type_string(node), name) == 0;
}

// The text of a subtree, walked without recursion so any depth is safe.
QString plainText(cmark_node* node)
{
    QString out;
    std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(node));
    cmark_event_type event;
    while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
        cmark_node* current = cmark_iter_get_node(iter.get());
        const cmark_node_type type = cmark_node_get_type(current);
        if (event == CMARK_EVENT_EXIT) {
            // Leaving an inner block adds one space so that the words of neighbouring blocks don't
            // run together. A list with the items "a" and "b" gives "a b": the paragraph's exit
            // adds the space, the item's exit finds it there already, and the final trim drops the
            // last one.
            if ((type & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK && current != node && !out.isEmpty() &&
                !out.endsWith(u' '))
                out += u' ';
            continue;
        }
        if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK)
            out += u' ';
        else
            out += literal(current);
    }
    return out.trimmed();
}

// Escaping comes before the line breaks are put in; the other way round, the break tags would be
// escaped and shown as text.
QString escapedLines(const QString& text)
{
    QString out = MarkdownDocument::escaped(text);
    out.replace(u'\n', QStringLiteral("<br/>"));
    return out;
}

class Renderer {
public:
    explicit Renderer(const MarkdownTheme& theme) : m_theme(theme) {}

    QList<MarkdownBlock> blocks;

    // inQuote holds only for blocks directly inside a block quote and picks Quote over Paragraph
    // for their text. quoteDepth counts all enclosing quotes, so a later paragraph of a list item
    // inside a quote is a Paragraph with quoteDepth 1.
    void children(cmark_node* parent, int quoteDepth, int listDepth, bool inQuote)
    {
        for (cmark_node* child = cmark_node_first_child(parent); child; child = cmark_node_next(child))
            block(child, quoteDepth, listDepth, inQuote);
    }

private:
    MarkdownBlock make(MarkdownBlock::Kind kind, int quoteDepth, int listDepth)
    {
        MarkdownBlock b;
        b.kind = kind;
        b.quoteDepth = quoteDepth;
        b.listDepth = listDepth;
        return b;
    }

    void block(cmark_node* node, int quoteDepth, int listDepth, bool inQuote)
    {
        const cmark_node_type type = cmark_node_get_type(node);
        const bool container = type == CMARK_NODE_BLOCK_QUOTE || type == CMARK_NODE_LIST;
        // Quotes and lists count together. Of 17 nested quotes, the 16th is entered at depth 15
        // and opens depth 16; the 17th meets the limit and becomes one paragraph of plain text,
        // which also bounds the recursion.
        if (container && quoteDepth + listDepth >= MarkdownDocument::kMaxDepth) {
            MarkdownBlock b = make(MarkdownBlock::Paragraph, quoteDepth, listDepth);
            b.text = MarkdownDocument::escaped(plainText(node));
            blocks.append(b);
            return;
        }
        switch (type) {
        case CMARK_NODE_PARAGRAPH:
            paragraph(node, quoteDepth, listDepth, inQuote);
            return;
        case CMARK_NODE_HEADING: {
            MarkdownBlock b = make(MarkdownBlock::Heading, quoteDepth, listDepth);
            b.level = cmark_node_get_heading_level(node);
            b.text = inlines(node, 0);
            blocks.append(b);
            return;
        }
        case CMARK_NODE_BLOCK_QUOTE:
            children(node, quoteDepth + 1, listDepth, true);
            return;
        case CMARK_NODE_LIST:
            list(node, quoteDepth, listDepth);
            return;
        case CMARK_NODE_CODE_BLOCK: {
            MarkdownBlock b = make(MarkdownBlock::CodeBlock, quoteDepth, listDepth);
            const QString info = QString::fromUtf8(cmark_node_get_fence_info(node)).trimmed();
            // Only the first word of the info string counts: "cpp numbered" gives "cpp".
            b.language = info.section(u' ', 0, 0, QString::SectionSkipEmpty);
            b.code = literal(node);
            // cmark ends the code with a line break of its own. Just that one goes, so blank lines
            // at the end of the code survive.
            if (b.code.endsWith(u'\n'))
                b.code.chop(1);
            blocks.append(b);
            return;
        }
        case CMARK_NODE_HTML_BLOCK: {
            // Raw HTML is part of what the model wrote: shown, never interpreted.
            MarkdownBlock b =
                make(inQuote ? MarkdownBlock::Quote : MarkdownBlock::Paragraph, quoteDepth, listDepth);
            QString html = literal(node);
            while (html.endsWith(u'\n'))
                html.chop(1);
            b.text = escapedLines(html);
            blocks.append(b);
            return;
        }
        case CMARK_NODE_THEMATIC_BREAK:
            blocks.append(make(MarkdownBlock::ThematicBreak, quoteDepth, listDepth));
            return;
        default:
            break;
        }
        if (typeIs(node, "table")) {
            table(node, quoteDepth, listDepth);
            return;
        }
        // Block types without a case of their own keep their words as a plain paragraph; one
        // without text adds no block.
        const QString text = plainText(node);
        if (!text.isEmpty()) {
            MarkdownBlock b = make(MarkdownBlock::Paragraph, quoteDepth, listDepth);
            b.text = MarkdownDocument::escaped(text);
            blocks.append(b);
        }
    }

    void paragraph(cmark_node* node, int quoteDepth, int listDepth, bool inQuote)
    {
        // A paragraph of images alone becomes image blocks; an image among words
        // stays inline as its text.
        QList<cmark_node*> images;
        // Line breaks and blank text between images don't count as words. Two images side by side
        // give two Image blocks, while "see" followed by an image with the text "cat" gives one
        // paragraph reading "see cat". A paragraph with no images at all leaves this flag true if
        // it is blank, hence the extra isEmpty test.
        bool onlyImages = true;
        for (cmark_node* child = cmark_node_first_child(node); child && onlyImages;
             child = cmark_node_next(child)) {
            const cmark_node_type type = cmark_node_get_type(child);
            if (type == CMARK_NODE_IMAGE)
                images.append(child);
            else if (!(type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK ||
                       (type == CMARK_NODE_TEXT && literal(child).trimmed().isEmpty())))
                onlyImages = false;
        }
        if (onlyImages && !images.isEmpty()) {
            for (cmark_node* image : std::as_const(images)) {
                MarkdownBlock b = make(MarkdownBlock::Image, quoteDepth, listDepth);
                b.alt = plainText(image);
                b.url = QString::fromUtf8(cmark_node_get_url(image));
                blocks.append(b);
            }
            return;
        }
        MarkdownBlock b =
            make(inQuote ? MarkdownBlock::Quote : MarkdownBlock::Paragraph, quoteDepth, listDepth);
        b.text = inlines(node, 0);
        blocks.append(b);
    }

    void list(cmark_node* node, int quoteDepth, int listDepth)
    {
        const bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
        // Numbers count up from the list's start, whatever the later items say: items typed as 5
        // and 9 come out as 5 and 6.
        int number = cmark_node_get_list_start(node);
        for (cmark_node* item = cmark_node_first_child(node); item; item = cmark_node_next(item), ++number) {
            MarkdownBlock b = make(MarkdownBlock::ListItem, quoteDepth, listDepth + 1);
            if (typeIs(item, "tasklist")) {
                b.listKind = MarkdownBlock::Task;
                b.checked = cmark_gfm_extensions_get_tasklist_item_checked(item);
            } else {
                b.listKind = ordered ? MarkdownBlock::Ordered : MarkdownBlock::Bullet;
            }
            // A task item in an ordered list has the kind Task and still carries its number.
            if (ordered)
                b.number = number;
            // The item's first paragraph is its text; whatever follows comes after it.
            cmark_node* child = cmark_node_first_child(item);
            if (child && cmark_node_get_type(child) == CMARK_NODE_PARAGRAPH) {
                b.text = inlines(child, 0);
                child = cmark_node_next(child);
            }
            // The item must be appended before its other children, because the flat order is all
            // that ties them to it. An item that starts with a code block, say, becomes a ListItem
            // with empty text followed by the CodeBlock.
            blocks.append(b);
            // The children sit at the item's own depth, so a list nested in a first-level item
            // yields items of listDepth 2. They pass false because their direct parent is the
            // item, not a quote.
            for (; child; child = cmark_node_next(child))
                block(child, quoteDepth, listDepth + 1, false);
        }
    }

    void table(cmark_node* node, int quoteDepth, int listDepth)
    {
        MarkdownBlock b = make(MarkdownBlock::Table, quoteDepth, listDepth);
        const int columns = cmark_gfm_extensions_get_table_columns(node);
        const uint8_t* aligns = cmark_gfm_extensions_get_table_alignments(node);
        for (int c = 0; c < columns; ++c) {
            // A column without a stated alignment, or a missing alignment array, falls to the
            // left.
            const uint8_t a = aligns ? aligns[c] : 0;
            b.alignments.append(a == 'c' ? Qt::AlignHCenter : a == 'r' ? Qt::AlignRight : Qt::AlignLeft);
        }
        for (cmark_node* row = cmark_node_first_child(node); row; row = cmark_node_next(row)) {
            QStringList cells;
            for (cmark_node* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell))
                cells.append(inlines(cell, 0));
            // Short rows are filled up with empty cells, so a delegate can index each row by
            // column.
            while (cells.size() < columns)
                cells.append(QString());
            // Header and body rows are told apart by the node's type name.
            if (typeIs(row, "table_header"))
                b.header = cells;
            else
                b.rows.append(cells);
        }
        blocks.append(b);
    }

    QString inlines(cmark_node* parent, int depth)
    {
        QString out;
        for (cmark_node* child = cmark_node_first_child(parent); child; child = cmark_node_next(child))
            inlineNode(child, out, depth);
        return out;
    }

    void inlineNode(cmark_node* node, QString& out, int depth)
    {
        // depth counts the enclosing emphasis, strong, strikethrough and link nodes. Text inside
        // 32 of them is still drawn with all 32 styles; a further span there loses its own style
        // and keeps its words.
        if (depth >= kMaxInlineDepth) {
            out += MarkdownDocument::escaped(plainText(node));
            return;
        }
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_HTML_INLINE:
            out += MarkdownDocument::escaped(literal(node));
            return;
        // A plain line end in the source is just a space; a hard break alone starts a new line.
        case CMARK_NODE_SOFTBREAK:
            out += u' ';
            return;
        case CMARK_NODE_LINEBREAK:
            out += QStringLiteral("<br/>");
            return;
        case CMARK_NODE_CODE:
            // The code goes in with the last arg call, so a "%1" typed inside it isn't taken for a
            // place marker.
            out += QStringLiteral("<span style=\"font-family:'%1'; font-size:%2px; background-color:%3; "
                                  "white-space:pre-wrap;\">%4</span>")
                       .arg(m_theme.monoFontFamily)
                       .arg(m_theme.codeSize)
                       .arg(m_theme.inlineCodeBackground.name(), MarkdownDocument::escaped(literal(node)));
            return;
        case CMARK_NODE_EMPH:
            out += QStringLiteral("<i>") + inlines(node, depth + 1) + QStringLiteral("</i>");
            return;
        case CMARK_NODE_STRONG:
            out += QStringLiteral("<b>") + inlines(node, depth + 1) + QStringLiteral("</b>");
            return;
        case CMARK_NODE_LINK: {
            const QString url = QString::fromUtf8(cmark_node_get_url(node));
            // A link that may not be opened keeps its label, with the label's own styles, and
            // loses its address.
            if (!MarkdownDocument::isOpenableLink(url)) {
                out += inlines(node, depth + 1);
                return;
            }
            // The address as Qt will open it: percent-encoded, then escaped.
            const QString href = QString::fromUtf8(QUrl(url).toEncoded());
            // Address and colour are filled in by one arg call, which doesn't scan what it has
            // just inserted. With two calls, a "%2F" in the address would be read as the marker
            // %2. The label is joined on afterwards for the same reason.
            out += QStringLiteral("<a href=\"%1\"><span style=\"color:%2;\">")
                       .arg(MarkdownDocument::escaped(href), m_theme.accent.name()) +
                   inlines(node, depth + 1) + QStringLiteral("</span></a>");
            return;
        }
        case CMARK_NODE_IMAGE:
            out += MarkdownDocument::escaped(plainText(node));
            return;
        default:
            break;
        }
        if (typeIs(node, "strikethrough")) {
            out += QStringLiteral("<s>") + inlines(node, depth + 1) + QStringLiteral("</s>");
            return;
        }
        out += MarkdownDocument::escaped(plainText(node));
    }

    // Held by reference, so the theme must outlive the renderer; parse keeps both within one call.
    const MarkdownTheme& m_theme;
};

// An extension cmark doesn't know is skipped, and its syntax then stays ordinary text.
void attach(cmark_parser* parser, const char* name)
{
    if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name))
        cmark_parser_attach_syntax_extension(parser, extension);
}

} // namespace

namespace MarkdownDocument {

QList<MarkdownBlock> parse(const QString& text, const MarkdownTheme& theme)
{
    // Must run before attach, which finds the extensions by name among the registered ones.
    cmark_gfm_core_extensions_ensure_registered();
    // The default options keep cmark's safe mode: raw HTML is never passed on.
    std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
    for (const char* name : {"table", "strikethrough", "autolink", "tasklist"})
        attach(parser.get(), name);
    const QByteArray utf8 = text.toUtf8();
    cmark_parser_feed(parser.get(), utf8.constData(), size_t(utf8.size()));
    std::unique_ptr<cmark_node, NodeFree> document(cmark_parser_finish(parser.get()));

    Renderer renderer(theme);
    if (document)
        renderer.children(document.get(), 0, 0, false);
    // The blocks hold their own copies of all strings, so the node tree can be freed on return.
    return renderer.blocks;
}

// A relative address has no scheme and is refused, as is a web address without a host or a bare
// "mailto:".
bool isOpenableLink(const QString& url)
{
    const QUrl parsed(url);
    if (!parsed.isValid())
        return false;
    const QString scheme = parsed.scheme().toLower();
    if (scheme == u"http" || scheme == u"https")
        return !parsed.host().isEmpty();
    if (scheme == u"mailto")
        return !parsed.path().isEmpty();
    return false;
}

// One pass over the characters, so the ampersands it writes are not escaped a second time. Both
// quote characters are covered because the result also goes inside a quoted href attribute.
QString escaped(const QString& text)
{
    QString out;
    // Room for an eighth more than the input, 90 characters for 80; the string still grows if more
    // is needed.
    out.reserve(text.size() + text.size() / 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&':
            out += QStringLiteral("&amp;");
            break;
        case u'<':
            out += QStringLiteral("&lt;");
            break;
        case u'>':
            out += QStringLiteral("&gt;");
            break;
        case u'"':
            out += QStringLiteral("&quot;");
            break;
        case u'\'':
            out += QStringLiteral("&#39;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace MarkdownDocument
