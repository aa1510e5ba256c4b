/*
 * Offers a fixed list of prompt shortcuts as rows, keeps at most one selected and rewrites the
 * input text to match. Tapping a row strips the earlier action's prefix and puts the new one in
 * front; tapping the selected row again clears the selection and its prefix. The caller passes in
 * the current text and must use the returned one, since the model keeps no copy. The selection is
 * held as an id and turned into a row by search.
 */
#include "QuickActions.h"

#include "Shared/Graphemes.h"

namespace {

// Whole characters: a prefix followed by a combining mark is not that prefix.
bool startsWith(const QString& text, const QString& prefix)
{
    // The first test compares code units, the second whole characters: in "Explain: " followed by
    // a combining accent, the accent joins the last space, so the text does not count as prefixed.
    return text.startsWith(prefix) && Graphemes::prefix(text, Graphemes::count(prefix)) == prefix;
}

QString withoutPrefix(const QString& text, const QString& prefix)
{
    return startsWith(text, prefix) ? text.mid(prefix.size()) : text;
}

} // namespace

const QList<QuickAction>& QuickAction::allActions()
{
    // Built once, on first use, so the random ids stay the same for the whole run and a stored
    // selection keeps matching.
    static const QList<QuickAction> actions = [] {
        QList<QuickAction> list;
        const auto add = [&list](const char* icon, const char* title, const char* prefix) {
            list.append({QUuid::createUuid(), QString::fromUtf8(icon), QString::fromUtf8(title),
                         QString::fromUtf8(prefix)});
        };
        add("text.alignleft", "Summarize", "Summarize: ");
        add("globe", "Translate", "Translate to English: ");
        add("lightbulb", "Explain", "Explain: ");
        add("textformat", "Grammar", "Fix grammar: ");
        add("chevron.left.forwardslash.chevron.right", "Code", "Review code: ");
        add("envelope", "Email", "Write email about: ");
        add("brain.head.profile", "Brainstorm", "Brainstorm ideas for: ");
        return list;
    }();
    return actions;
}

QuickActionsModel::QuickActionsModel(QObject* parent) : QAbstractListModel(parent) {}

int QuickActionsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(QuickAction::allActions().size());
}

QVariant QuickActionsModel::data(const QModelIndex& index, int role) const
{
    // Turns away an index that is invalid, out of range or from another model, before the row is
    // used for the lookup.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const QuickAction& action = QuickAction::allActions().at(index.row());
    switch (role) {
    case IconSymbolRole:
        return action.icon;
    case TitleRole:
        return action.title;
    case PromptPrefixRole:
        return action.promptPrefix;
    case SelectedRole:
        return m_selected == action.id;
    default:
        return {};
    }
}

QHash<int, QByteArray> QuickActionsModel::roleNames() const
{
    return {{IconSymbolRole, "iconSymbol"},
            {TitleRole, "title"},
            {PromptPrefixRole, "promptPrefix"},
            {SelectedRole, "isSelected"}};
}

int QuickActionsModel::selectedIndex() const
{
    const QList<QuickAction>& actions = QuickAction::allActions();
    for (int i = 0; i < actions.size(); ++i)
        if (m_selected == actions[i].id)
            return i;
    return -1;
}

QString QuickActionsModel::selectAction(int row, const QString& text)
{
    const QList<QuickAction>& actions = QuickAction::allActions();
    // An unknown row changes neither the text nor the selection.
    if (row < 0 || row >= actions.size())
        return text;
    const QuickAction& tapped = actions[row];
    QString result = text;
    if (m_selected == tapped.id) {
        select(std::nullopt);
        return withoutPrefix(result, tapped.promptPrefix);
    }
    // Has to be read before select() below replaces the selection it is found from.
    const int previous = selectedIndex();
    // With Summarize selected and Explain tapped, "Summarize: notes" becomes "notes" here and
    // "Explain: notes" below. If the user has edited the old prefix, it no longer matches and
    // stays in the text.
    if (previous >= 0)
        result = withoutPrefix(result, actions[previous].promptPrefix);
    select(tapped.id);
    // A prefix the user typed by hand is not doubled.
    if (!startsWith(result, tapped.promptPrefix))
        result = tapped.promptPrefix + result;
    return result;
}

void QuickActionsModel::select(std::optional<QUuid> id)
{
    const int before = selectedIndex();
    m_selected = id;
    const int after = selectedIndex();
    // Only the rows losing and gaining the selection are redrawn; -1 stands for no selection and
    // is skipped.
    for (int row : {before, after})
        if (row >= 0)
            emit dataChanged(index(row), index(row), {SelectedRole});
    emit selectionChanged();
}

void QuickActionsModel::setContainerWidth(qreal width)
{
    if (m_containerWidth == width)
        return;
    m_containerWidth = width;
    emit layoutChanged();
}

void QuickActionsModel::setContentWidth(qreal width)
{
    // The first positive width is kept for good; later measurements and widths of zero or less are
    // ignored.
    if (m_contentMeasured || width <= 0)
        return;
    m_contentMeasured = true;
    m_contentWidth = width;
    emit layoutChanged();
}
