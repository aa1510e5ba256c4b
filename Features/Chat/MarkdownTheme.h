#pragma once

#include <QColor>
#include <QObject>
#include <QString>

// The look of a rendered reply: the design tokens (Shared/DS.qml) a reply's blocks
// and inline spans use, and each block's margins. The renderer bakes the inline
// styles into its rich text; the delegates read the rest from here.
struct MarkdownTheme {
    Q_GADGET
    Q_PROPERTY(QColor textPrimary MEMBER textPrimary CONSTANT)
    Q_PROPERTY(QColor textSecondary MEMBER textSecondary CONSTANT)
    Q_PROPERTY(QColor accent MEMBER accent CONSTANT)
    Q_PROPERTY(QColor inlineCodeBackground MEMBER inlineCodeBackground CONSTANT)
    Q_PROPERTY(QColor border MEMBER border CONSTANT)
    Q_PROPERTY(QColor codeBackground MEMBER codeBackground CONSTANT)
    Q_PROPERTY(QColor codeText MEMBER codeText CONSTANT)
    Q_PROPERTY(QColor codeHeaderBackground MEMBER codeHeaderBackground CONSTANT)
    Q_PROPERTY(QColor codeHeaderText MEMBER codeHeaderText CONSTANT)
    Q_PROPERTY(QString fontFamily MEMBER fontFamily CONSTANT)
    Q_PROPERTY(QString monoFontFamily MEMBER monoFontFamily CONSTANT)
    Q_PROPERTY(int bodySize MEMBER bodySize CONSTANT)
    Q_PROPERTY(int codeSize MEMBER codeSize CONSTANT)
    Q_PROPERTY(int codeHeaderSize MEMBER codeHeaderSize CONSTANT)
    Q_PROPERTY(int codePadding MEMBER codePadding CONSTANT)
    Q_PROPERTY(int codeHeaderPaddingH MEMBER codeHeaderPaddingH CONSTANT)
    Q_PROPERTY(int codeHeaderPaddingV MEMBER codeHeaderPaddingV CONSTANT)
    Q_PROPERTY(int codeCornerRadius MEMBER codeCornerRadius CONSTANT)
    Q_PROPERTY(int quoteBarWidth MEMBER quoteBarWidth CONSTANT)
    Q_PROPERTY(qreal quoteBarOpacity MEMBER quoteBarOpacity CONSTANT)
    Q_PROPERTY(int quotePadding MEMBER quotePadding CONSTANT)
    Q_PROPERTY(int breakThickness MEMBER breakThickness CONSTANT)

public:
    QColor textPrimary{0x1a, 0x1a, 0x1a};
    QColor textSecondary{0x6b, 0x6b, 0x6b};
    QColor accent{0x10, 0xa3, 0x7f};
    QColor inlineCodeBackground{0xec, 0xec, 0xf1}; // backgroundTertiary
    QColor border{0xe5, 0xe5, 0xe5};
    QColor codeBackground{0x1e, 0x1e, 0x1e};
    QColor codeText{0xd4, 0xd4, 0xd4};
    QColor codeHeaderBackground{0x2d, 0x2d, 0x2d};
    QColor codeHeaderText{0x9a, 0x9a, 0x9a};
    QString fontFamily = QStringLiteral("Inter");
    QString monoFontFamily = QStringLiteral("JetBrains Mono");
    int bodySize = 15;
    int codeSize = 13;
    int codeHeaderSize = 11;
    int codePadding = 12;
    int codeHeaderPaddingH = 12;
    int codeHeaderPaddingV = 8;
    int codeCornerRadius = 8;
    int quoteBarWidth = 4;
    qreal quoteBarOpacity = 0.5;
    int quotePadding = 12;
    int breakThickness = 1;

    // Font size of a heading; levels 4 to 6 have no style of their own and keep
    // the body's size.
    Q_INVOKABLE int headingSize(int level) const;
    // Weight of a heading (QFont::Weight, the numbers QML's Font uses).
    Q_INVOKABLE int headingWeight(int level) const;
    // Margins in points above and below a block (kind: MarkdownBlock::Kind; level
    // for headings).
    Q_INVOKABLE int topMargin(int kind, int level = 0) const;
    Q_INVOKABLE int bottomMargin(int kind, int level = 0) const;

    // The app's theme.
    static MarkdownTheme quorlin() { return {}; }
};
Q_DECLARE_METATYPE(MarkdownTheme)
