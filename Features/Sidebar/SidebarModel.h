#pragma once

#include <QSortFilterProxyModel>
#include <QString>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

class Conversation;
class ConversationListModel;

// The sidebar's rules over the root's live list of conversations: which rows show
// (not archived, matching the search by title, then by a message's text), which one
// is selected, new chat and delete. What the application must do (select, switch
// screens) leaves as a request.
class SidebarModel : public QSortFilterProxyModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* conversations READ conversations WRITE setConversations NOTIFY conversationsChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    // The app state's selection and whether the chat screen shows; bound by the view.
    Q_PROPERTY(QUuid selectedConversationId READ selectedConversationId WRITE setSelectedConversationId NOTIFY
                   selectedConversationIdChanged)
    Q_PROPERTY(bool isOnChatScreen READ isOnChatScreen WRITE setOnChatScreen NOTIFY isOnChatScreenChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(bool showsNoMatches READ showsNoMatches NOTIFY countChanged)

public:
    enum Role { SelectedRole = Qt::UserRole + 100 }; ///< the row is the selected conversation

    explicit SidebarModel(QObject* parent = nullptr);

    QObject* conversations() const;
    void setConversations(QObject* list);
    QString searchText() const { return m_searchText; }
    void setSearchText(const QString& text);
    QUuid selectedConversationId() const { return m_selected; }
    void setSelectedConversationId(const QUuid& id);
    bool isOnChatScreen() const { return m_isOnChatScreen; }
    void setOnChatScreen(bool onChat);
    int count() const { return rowCount(); }
    bool showsNoMatches() const { return !m_searchText.isEmpty() && rowCount() == 0; }

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    Conversation* conversationAt(int row) const;
    // The search: substring, case-insensitive; the text is used as typed.
    static bool matches(const Conversation& conversation, const QString& searchText);

    // Reuses the newest listed conversation without messages, else creates one.
    Q_INVOKABLE void newChat();
    Q_INVOKABLE void select(int row);
    // Deletes the row's conversation at once (no confirmation); a reply still
    // streaming into it is stopped first.
    Q_INVOKABLE void remove(int row);
    Q_INVOKABLE void openSettings();

signals:
    void conversationsChanged();
    void searchTextChanged();
    void selectedConversationIdChanged();
    void isOnChatScreenChanged();
    void countChanged();

    // Requests to the application.
    void selectConversationRequested(const QUuid& id);
    // Make chat the current screen directly (new chat) or through showScreen (a row).
    void chatScreenRequested();
    void showChatRequested();
    void settingsRequested();
    // Set the selection to none directly, not through selectConversation.
    void selectionClearRequested();
    // A change could not be written to the store.
    void failed(const QString& message);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    ConversationListModel* list() const;

    QString m_searchText;
    QUuid m_selected;
    bool m_isOnChatScreen = true;
};
