#pragma once

#include "MarkdownTheme.h"

#include <QList>
#include <QString>
#include <QStringList>

// One drawable block of a rendered reply. Containers are flattened: a block
// quote's or a list's content follows as blocks of its own that carry how deep
// they sit. Every `text` and table cell is Qt rich text built by the renderer,
// with every character of the reply escaped; `code`, `language`, `url` and `alt`
// are plain text.
struct MarkdownBlock {
    Q_GADGET
public:
    enum Kind {
        Paragraph,
        Heading,
        Quote, ///< a paragraph directly inside a block quote
        ListItem,
        CodeBlock,
        Table,
        ThematicBreak,
        Image, ///< a paragraph of images only; shown as its text, never loaded
    };
    Q_ENUM(Kind)

    enum ListKind { NoList, Bullet, Ordered, Task };
    Q_ENUM(ListKind)

    Kind kind = Paragraph;
    QString text;
    int level = 0;      // heading level 1-6
    int quoteDepth = 0; // block quotes around the block
    int listDepth = 0;  // lists around the block; an item sits at its list's depth
    ListKind listKind = NoList;
    bool checked = false; // a task item's box
    int number = 0;       // an ordered item's number
    QString language;     // a code block's first info word
    QString code;         // a code block's raw text, without its final line break
    QStringList header;   // a table's header cells
    QList<QStringList> rows;
    QList<int> alignments; // Qt::Alignment of each table column
    QString alt;           // an image's text
    QString url;           // an image's address, shown, never fetched

    bool operator==(const MarkdownBlock&) const = default;
};

namespace MarkdownDocument {

// Containers nested deeper than this are flattened into plain text of their own.
inline constexpr int kMaxDepth = 16;

// Parses GitHub-flavoured Markdown (tables, strikethrough, autolinks, task
// lists) into blocks styled with the theme. Raw HTML stays text; only http,
// https and mailto links become links.
QList<MarkdownBlock> parse(const QString& text, const MarkdownTheme& theme = MarkdownTheme::quorlin());

// Whether a link may be opened on a click: http, https and mailto only.
bool isOpenableLink(const QString& url);

// Text made safe for Qt's rich text: &, <, >, " and ' escaped.
QString escaped(const QString& text);

} // namespace MarkdownDocument
