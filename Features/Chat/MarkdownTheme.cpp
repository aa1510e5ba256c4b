/*
 * Gives heading fonts and block margins by block kind and heading level. The kind arrives as a
 * plain int and is cast back to MarkdownBlock::Kind, so its numbers must stay those of that enum.
 */
#include "MarkdownTheme.h"

#include "MarkdownDocument.h"

#include <QFont>

int MarkdownTheme::headingSize(int level) const
{
    switch (level) {
    case 1:
        return 20;
    case 2:
        return 18;
    case 3:
        return 16;
    // Level 3 is 16 and the deeper levels take the body size, 15 by default, so these follow a
    // changed bodySize while levels 1 to 3 don't.
    default:
        return bodySize;
    }
}

int MarkdownTheme::headingWeight(int level) const
{
    if (level == 1)
        return QFont::Bold;
    // Levels 2 and 3 are the theme's; the deeper ones keep a heading's look
    // without growing.
    return QFont::DemiBold;
}

int MarkdownTheme::topMargin(int kind, int level) const
{
    // There is no default case: a newly added kind gets margin 0 until it is listed here and in
    // bottomMargin.
    switch (static_cast<MarkdownBlock::Kind>(kind)) {
    case MarkdownBlock::Heading:
        return level == 1 ? 16 : level == 2 ? 12 : level == 3 ? 10 : 8;
    case MarkdownBlock::ListItem:
        return 2;
    case MarkdownBlock::CodeBlock:
    case MarkdownBlock::Quote:
    case MarkdownBlock::Table:
    case MarkdownBlock::Image:
        return 8;
    case MarkdownBlock::ThematicBreak:
        return 12;
    case MarkdownBlock::Paragraph:
        break;
    }
    return 0;
}

int MarkdownTheme::bottomMargin(int kind, int level) const
{
    switch (static_cast<MarkdownBlock::Kind>(kind)) {
    case MarkdownBlock::Heading:
        // Levels 3 to 6 share 4 below, although topMargin still sets level 3 apart.
        return level == 1 ? 8 : level == 2 ? 6 : 4;
    case MarkdownBlock::ListItem:
        return 2;
    case MarkdownBlock::ThematicBreak:
        return 12;
    case MarkdownBlock::Paragraph:
    case MarkdownBlock::CodeBlock:
    case MarkdownBlock::Quote:
    case MarkdownBlock::Table:
    case MarkdownBlock::Image:
        return 8;
    }
    return 0;
}
