/*
 * Keeps a list of Markdown blocks in step with a text that may grow many times a second. New text
 * goes from setText either straight to flush or through a single-shot timer to it; flush parses
 * the whole text again, and apply turns the difference between the old and new blocks into row
 * signals. The parsed text is kept beside the current one, so a flush with nothing new costs only
 * a comparison.
 */
#include "MarkdownBlockModel.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>

MarkdownBlockModel::MarkdownBlockModel(QObject* parent) : QAbstractListModel(parent)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(kFrameInterval);
    connect(&m_timer, &QTimer::timeout, this, &MarkdownBlockModel::flush);
}

int MarkdownBlockModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: a valid parent is itself a row, and rows have no children.
    return parent.isValid() ? 0 : int(m_blocks.size());
}

QVariant MarkdownBlockModel::data(const QModelIndex& index, int role) const
{
    // Rejects an invalid, out-of-range or other model's index before it reaches at(), which needs
    // a row inside the list.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const MarkdownBlock& b = m_blocks.at(index.row());
    switch (role) {
    case KindRole:
        return int(b.kind);
    case Qt::DisplayRole:
    case TextRole:
        return b.text;
    case LevelRole:
        return b.level;
    case QuoteDepthRole:
        return b.quoteDepth;
    case ListDepthRole:
        return b.listDepth;
    case ListKindRole:
        return int(b.listKind);
    case CheckedRole:
        return b.checked;
    case NumberRole:
        return b.number;
    case LanguageRole:
        return b.language;
    case CodeRole:
        return b.code;
    case HeaderRole:
        return b.header;
    case RowsRole: {
        QVariantList rows;
        rows.reserve(b.rows.size());
        // Each table row goes in as one nested list, so a delegate reads it as rows[r][c].
        for (const QStringList& row : b.rows)
            rows.append(row);
        return rows;
    }
    case AlignmentsRole: {
        QVariantList alignments;
        for (int a : b.alignments)
            alignments.append(a);
        return alignments;
    }
    case AltRole:
        return b.alt;
    case UrlRole:
        return b.url;
    default:
        return {};
    }
}

QHash<int, QByteArray> MarkdownBlockModel::roleNames() const
{
    return {
        {KindRole, "kind"},
        {TextRole, "text"},
        {LevelRole, "level"},
        {QuoteDepthRole, "quoteDepth"},
        {ListDepthRole, "listDepth"},
        {ListKindRole, "listKind"},
        {CheckedRole, "checked"},
        {NumberRole, "number"},
        {LanguageRole, "language"},
        {CodeRole, "code"},
        {HeaderRole, "header"},
        {RowsRole, "rows"},
        {AlignmentsRole, "alignments"},
        {AltRole, "alt"},
        {UrlRole, "url"},
    };
}

void MarkdownBlockModel::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    emit textChanged();
    // A running timer is left alone. Restarting it on each change would let steady streaming put
    // off the parse for as long as text kept coming.
    if (!m_parsedOnce)
        flush();
    else if (!m_timer.isActive())
        m_timer.start();
}

void MarkdownBlockModel::flush()
{
    m_timer.stop();
    // The text may have changed and changed back while the timer ran; the blocks then already
    // match it. The flag is needed because an empty parsed text alone can't tell "parsed as empty"
    // from "not parsed yet".
    if (m_parsedOnce && m_parsedText == m_text)
        return;
    QElapsedTimer clock;
    clock.start();
    m_parsedOnce = true;
    m_parsedText = m_text;
    // The measured time covers the parse and the row signals with whatever their receivers do at
    // once. If that takes 40 ms the next wait is 40 ms; if it takes 3 ms the wait stays at 16.
    apply(MarkdownDocument::parse(m_text, m_theme));
    // A reply long enough to take more than a frame to parse waits as long as
    // its last parse took, so parsing never holds more than half the frames.
    m_timer.setInterval(int(qMax<qint64>(kFrameInterval, clock.elapsed())));
}

void MarkdownBlockModel::apply(QList<MarkdownBlock> next)
{
    const int oldCount = int(m_blocks.size());
    const int newCount = int(next.size());
    // Rows whose kind stays are updated in place; from the first row whose kind
    // changed the rows are replaced, since a delegate is chosen by kind.
    int kept = 0;
    // With old kinds Paragraph, CodeBlock and new kinds Paragraph, Paragraph, ListItem, kept is 1:
    // row 0 is compared in place, old row 1 is removed, and new rows 1 and 2 are inserted.
    while (kept < qMin(oldCount, newCount) && m_blocks.at(kept).kind == next.at(kept).kind)
        ++kept;

    int runStart = -1;
    // Neighbouring changed rows share one dataChanged. The loop goes one step past the kept rows,
    // where changed is false, so that a run reaching the last kept row is still announced.
    for (int row = 0; row <= kept; ++row) {
        const bool changed = row < kept && !(m_blocks.at(row) == next.at(row));
        if (changed) {
            m_blocks[row] = next.at(row);
            if (runStart < 0)
                runStart = row;
        } else if (runStart >= 0) {
            emit dataChanged(index(runStart), index(row - 1));
            runStart = -1;
        }
    }
    if (kept < oldCount) {
        beginRemoveRows({}, kept, oldCount - 1);
        m_blocks.resize(kept);
        endRemoveRows();
    }
    if (kept < newCount) {
        beginInsertRows({}, kept, newCount - 1);
        m_blocks.append(next.mid(kept));
        endInsertRows();
    }
    if (oldCount != newCount)
        emit countChanged();
}

bool MarkdownBlockModel::copyCode(int row) const
{
    // The range test must come first, since at() may not be called with a row outside the list.
    if (row < 0 || row >= m_blocks.size() || m_blocks.at(row).kind != MarkdownBlock::CodeBlock)
        return false;
    QGuiApplication::clipboard()->setText(m_blocks.at(row).code);
    return true;
}
