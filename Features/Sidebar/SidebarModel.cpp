/*
 * Filters a conversation list for a sidebar and adds a selected flag to each row. The view passes
 * in the source list, the search text and the selected id; changing the text re-runs the filter,
 * while changing the id only refreshes the flag. Row numbers given to select and remove are
 * filtered rows, which conversationAt maps back to the source. Selection and screen changes leave
 * as signals, and the stored id changes only through its setter, whereas creating and deleting
 * conversations write directly to the list's context.
 */
#include "SidebarModel.h"

#include "Core/AI/LLMEngine.h"
#include "Core/Data/Conversation.h"
#include "Core/Data/ConversationListModel.h"
#include "Core/Data/Message.h"
#include "Core/Data/ModelContext.h"
#include "Core/ImageGen/ImageGenerationManager.h"
#include "Core/Services/Console.h"

SidebarModel::SidebarModel(QObject* parent) : QSortFilterProxyModel(parent)
{
    setDynamicSortFilter(true);
    // These are the proxy's own signals, sent after filtering, so a source row that the filter
    // rejects does not announce a new count.
    connect(this, &QAbstractItemModel::rowsInserted, this, &SidebarModel::countChanged);
    connect(this, &QAbstractItemModel::rowsRemoved, this, &SidebarModel::countChanged);
    connect(this, &QAbstractItemModel::modelReset, this, &SidebarModel::countChanged);
    connect(this, &QAbstractItemModel::layoutChanged, this, &SidebarModel::countChanged);
}

QObject* SidebarModel::conversations() const
{
    return sourceModel();
}

void SidebarModel::setConversations(QObject* list)
{
    // An object that is not an item model casts to null, which detaches the current source and
    // leaves no rows.
    auto* model = qobject_cast<QAbstractItemModel*>(list);
    if (model == sourceModel())
        return;
    setSourceModel(model);
    emit conversationsChanged();
    emit countChanged();
}

ConversationListModel* SidebarModel::list() const
{
    // Null for any other kind of model; the filter then rejects every row, and newChat and remove
    // do nothing.
    return qobject_cast<ConversationListModel*>(sourceModel());
}

void SidebarModel::setSearchText(const QString& text)
{
    if (text == m_searchText)
        return;
    m_searchText = text;
    invalidateRowsFilter();
    emit searchTextChanged();
    // Needed even when no row comes or goes: with zero rows, typing the first letter turns
    // showsNoMatches from false to true.
    emit countChanged();
}

void SidebarModel::setSelectedConversationId(const QUuid& id)
{
    if (id == m_selected)
        return;
    m_selected = id;
    emit selectedConversationIdChanged();
    // The old and the new selection can be on any row, so all are refreshed, for that role alone.
    // Without the check, an empty list would give a last row of -1.
    if (rowCount() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, 0), {SelectedRole});
}

void SidebarModel::setOnChatScreen(bool onChat)
{
    if (onChat == m_isOnChatScreen)
        return;
    m_isOnChatScreen = onChat;
    emit isOnChatScreenChanged();
}

bool SidebarModel::matches(const Conversation& conversation, const QString& searchText)
{
    if (searchText.isEmpty())
        return true;
    if (conversation.title().contains(searchText, Qt::CaseInsensitive))
        return true;
    // Messages are fetched only when the title did not match.
    const QList<Message*> messages = conversation.messages();
    return std::any_of(messages.begin(), messages.end(), [&searchText](const Message* message) {
        return message->content().contains(searchText, Qt::CaseInsensitive);
    });
}

bool SidebarModel::filterAcceptsRow(int sourceRow, const QModelIndex&) const
{
    const ConversationListModel* source = list();
    const Conversation* conversation = source ? source->conversationAt(sourceRow) : nullptr;
    if (!conversation || conversation->isArchived())
        return false;
    return matches(*conversation, m_searchText);
}

QVariant SidebarModel::data(const QModelIndex& index, int role) const
{
    if (role == SelectedRole) {
        const Conversation* conversation = conversationAt(index.row());
        // With nothing selected the null check makes every row false, whatever its id.
        return conversation && !m_selected.isNull() && conversation->id() == m_selected;
    }
    return QSortFilterProxyModel::data(index, role);
}

QHash<int, QByteArray> SidebarModel::roleNames() const
{
    QHash<int, QByteArray> names = QSortFilterProxyModel::roleNames();
    names.insert(SelectedRole, "isSelected");
    return names;
}

Conversation* SidebarModel::conversationAt(int row) const
{
    const ConversationListModel* source = list();
    if (!source || row < 0 || row >= rowCount())
        return nullptr;
    // Filtering shifts rows: if source row 0 is archived and row 1 is shown, proxy row 0 maps to
    // source row 1.
    return source->conversationAt(mapToSource(index(row, 0)).row());
}

void SidebarModel::newChat()
{
    ConversationListModel* source = list();
    if (!source || !source->context())
        return;
    std::optional<QUuid> reuse;
    // Walks the source list and not the filtered rows, so an empty chat hidden by the current
    // search is still reused.
    for (const Conversation* conversation : source->conversations()) {
        if (!conversation->isArchived() && conversation->messages().isEmpty()) {
            reuse = conversation->id();
            break;
        }
    }
    if (reuse) {
        emit selectConversationRequested(*reuse);
    } else {
        auto* conversation = new Conversation(QUuid::createUuid(), QStringLiteral("New Chat"),
                                              QStringLiteral("qwen3-1.7b-4bit"));
        ModelContext* context = source->context();
        context->insert(conversation);
        QString error;
        // A failed save is reported, but the conversation is selected all the same.
        if (!context->save(&error))
            emit failed(QStringLiteral("The new chat could not be saved: ") + error);
        emit selectConversationRequested(conversation->id());
    }
    if (!m_isOnChatScreen)
        emit chatScreenRequested();
}

void SidebarModel::select(int row)
{
    const Conversation* conversation = conversationAt(row);
    if (!conversation)
        return;
    emit selectConversationRequested(conversation->id());
    if (!m_isOnChatScreen)
        emit showChatRequested();
}

void SidebarModel::remove(int row)
{
    Conversation* conversation = conversationAt(row);
    ConversationListModel* source = list();
    if (!conversation || !source || !source->context())
        return;
    const QUuid id = conversation->id();
    // A reply still streaming would write into a deleted conversation.
    LLMEngine& engine = LLMEngine::shared();
    // Only a reply for this conversation is stopped; one running for another chat goes on.
    if (engine.isGenerating() && engine.generatingForConversationId() == id)
        engine.stopGeneration();
    ImageGenerationManager& images = ImageGenerationManager::shared();
    if (images.isGenerating() && images.generatingForConversationId() == id)
        images.cancelGeneration();

    // Asked for before the removal, while the conversation is still in the context.
    if (m_selected == id)
        emit selectionClearRequested();
    ModelContext* context = source->context();
    context->remove(conversation);
    QString error;
    if (!context->save(&error)) {
        Console::line(QStringLiteral("[Sidebar] Failed to delete conversation: ") + error);
        emit failed(QStringLiteral("The chat could not be deleted: ") + error);
    }
}

void SidebarModel::openSettings()
{
    emit settingsRequested();
}
