#include "ObjectStore.h"

#include "Core/Services/AppPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardItemModel>

#if __has_include("Core/Data/ModelContainer.h")
#define QUORLIN_HAS_OBJECT_STORE 1
#include "Core/Data/ConversationListModel.h"
#include "Core/Data/ModelContainer.h"
#include "Core/Data/ModelContext.h"
#include "Core/Memory/MemoryManager.h"
#endif

#ifdef QUORLIN_HAS_OBJECT_STORE

struct ObjectStore::Impl {
    std::unique_ptr<ModelContainer> container;
};

std::unique_ptr<ObjectStore> ObjectStore::open(const QString& path, QString* error)
{
    auto container = ModelContainer::open(path, error);
    if (!container)
        return nullptr;
    return std::unique_ptr<ObjectStore>(new ObjectStore(std::make_unique<Impl>(Impl{std::move(container)})));
}

QString ObjectStore::defaultPath()
{
    return ModelContainer::defaultStorePath();
}

void ObjectStore::configureMemoryManager()
{
    MemoryManager::shared().setModelContext(m_impl->container->mainContext());
}

QAbstractItemModel* ObjectStore::createConversationList(QObject* parent)
{
    return new ConversationListModel(m_impl->container->mainContext(), parent);
}

#else

// Until the store lands in this tree: no records, and an empty conversation list.
struct ObjectStore::Impl {
    QString path;
};

std::unique_ptr<ObjectStore> ObjectStore::open(const QString& path, QString* error)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        if (error)
            *error = QStringLiteral("cannot create the folder ") + folder;
        return nullptr;
    }
    return std::unique_ptr<ObjectStore>(new ObjectStore(std::make_unique<Impl>(Impl{path})));
}

QString ObjectStore::defaultPath()
{
    return QDir(AppPaths::applicationSupport()).filePath(QStringLiteral("Quorlin.sqlite"));
}

void ObjectStore::configureMemoryManager() {}

QAbstractItemModel* ObjectStore::createConversationList(QObject* parent)
{
    return new QStandardItemModel(parent);
}

#endif

ObjectStore::ObjectStore(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ObjectStore::~ObjectStore() = default;
