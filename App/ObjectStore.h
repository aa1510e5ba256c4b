#pragma once

#include <QString>

#include <memory>

class QAbstractItemModel;
class ChatAppState;
class QObject;

// The application's hold on the object store of conversations, messages and
// memories: the only place that talks to the store's own types.
class ObjectStore {
public:
    ~ObjectStore();

    // The store at `path`; none (and `error` set) when it cannot be opened.
    static std::unique_ptr<ObjectStore> open(const QString& path, QString* error);
    static QString defaultPath();

    // Gives the memory store service the store's main context.
    void configureMemoryManager();
    // The chat screens' environment: this store's main context, `appState`, the image
    // service and the memory agent's buffer; `owner` keeps the adapters.
    void installChatEnvironment(ChatAppState* appState, QObject* owner);
    // A live list of all conversations, newest update first.
    QAbstractItemModel* createConversationList(QObject* parent);

private:
    struct Impl;
    explicit ObjectStore(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};
