#pragma once

#include "MarkdownDocument.h"
#include "MarkdownTheme.h"

#include <QAbstractListModel>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

// The blocks of one reply's Markdown, for the delegates that draw them. While a
// reply streams, setText coalesces re-parses to one per frame interval, and a
// re-parse touches only the rows that changed: the unchanged prefix keeps its
// rows, so its delegates stay put.
class MarkdownBlockModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
    Q_PROPERTY(MarkdownTheme theme READ theme CONSTANT)

public:
    enum Role {
        KindRole = Qt::UserRole + 1, ///< MarkdownBlock::Kind
        TextRole,                    ///< rich text of a paragraph, heading, quote or list item; escaped
        LevelRole,                   ///< a heading's level, 1 to 6
        QuoteDepthRole,              ///< how many block quotes enclose the block
        ListDepthRole,               ///< how many lists enclose the block (an item counts its own)
        ListKindRole,                ///< MarkdownBlock::ListKind of a list item
        CheckedRole,                 ///< a task item's box is ticked
        NumberRole,                  ///< an ordered item's number
        LanguageRole,                ///< a code block's language, plain text; empty when none
        CodeRole,                    ///< a code block's raw code, plain text (also what Copy copies)
        HeaderRole,                  ///< a table's header cells (QStringList of rich text)
        RowsRole,                    ///< a table's body rows (list of QStringList of rich text)
        AlignmentsRole,              ///< a table's column alignments (list of Qt::Alignment)
        AltRole,                     ///< an image's text, plain text
        UrlRole,                     ///< an image's address, plain text; never fetched
    };
    Q_ENUM(Role)

    // The longest a streaming reply waits for its next re-parse.
    static constexpr int kFrameInterval = 16;

    explicit MarkdownBlockModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString text() const { return m_text; }
    // The first text parses at once; later ones within a frame interval are
    // coalesced into one parse of the newest text.
    void setText(const QString& text);
    // Parses a pending text now (a reply that completed, or a test).
    Q_INVOKABLE void flush();
    // A click may open this link: http, https and mailto only.
    Q_INVOKABLE static bool isOpenableLink(const QString& url)
    {
        return MarkdownDocument::isOpenableLink(url);
    }

    // Puts a code block's raw code on the clipboard: no language, no fences.
    Q_INVOKABLE bool copyCode(int row) const;

    MarkdownTheme theme() const { return m_theme; }
    QList<MarkdownBlock> blocks() const { return m_blocks; }
    bool hasPendingText() const { return m_timer.isActive(); }

signals:
    void textChanged();
    void countChanged();

private:
    void apply(QList<MarkdownBlock> next);

    MarkdownTheme m_theme = MarkdownTheme::quorlin();
    QString m_text;
    QString m_parsedText;
    bool m_parsedOnce = false;
    QList<MarkdownBlock> m_blocks;
    QTimer m_timer;
};
