/*
 * Opens the persistent container and hands its one main context to the parts that read and write
 * it. A successful open comes first, since the other instance methods reach that context through
 * the container held in Impl. Chat, memory and the conversation list therefore work on the same
 * context.
 */
#include "ObjectStore.h"

#include "Core/Data/Conversation.h"
#include "Core/Data/ConversationListModel.h"
#include "Core/Data/Message.h"
#include "Core/Data/ModelContainer.h"
#include "Core/Data/ModelContext.h"
#include "Core/Memory/MemoryExtractionAgent.h"
#include "Core/Memory/MemoryManager.h"
#include "Features/Chat/ChatServices.h"
#include "Features/Chat/PdfStaging.h"

// Defined here, so the header needs no container type.
struct ObjectStore::Impl {
    std::unique_ptr<ModelContainer> container;
};

std::unique_ptr<ObjectStore> ObjectStore::open(const QString& path, QString* error)
{
    auto container = ModelContainer::open(path, error);
    if (!container)
        return nullptr;
    // The constructor is private, which std::make_unique could not call.
    return std::unique_ptr<ObjectStore>(new ObjectStore(std::make_unique<Impl>(Impl{std::move(container)})));
}

QString ObjectStore::defaultPath()
{
    return ModelContainer::defaultStorePath();
}

void ObjectStore::installChatEnvironment(ChatAppState* appState, QObject* owner)
{
    ChatEnvironment environment;
    environment.appState = appState;
    environment.context = m_impl->container->mainContext();
    environment.images = new SharedImageService(owner);
    // Captures nothing and looks up the shared agent on each call, so the callback does not depend
    // on this object.
    environment.bufferMemory = [](const Message& message, QUuid conversationId) {
        MemoryExtractionAgent::shared().bufferMessage(message, conversationId);
    };
    environment.readPdf = readStagedPdf;
    ChatEnvironment::install(environment);
}

void ObjectStore::configureMemoryManager()
{
    MemoryManager::shared().setModelContext(m_impl->container->mainContext());
}

QAbstractItemModel* ObjectStore::createConversationList(QObject* parent)
{
    return new ConversationListModel(m_impl->container->mainContext(), parent);
}

ObjectStore::ObjectStore(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it.
ObjectStore::~ObjectStore() = default;
