#pragma once

#include <QString>

#include <memory>

class ModelContext;

// The object store of conversations, messages and memories: one SQLite file.
class ModelContainer {
public:
    // Opens, creating when absent, the store at `path`. On failure returns null and sets *error
    // to "cannot open the store at <path>: <reason>", the reason naming the real cause (a
    // missing folder, a permission, a damaged file). Never deletes or overwrites an existing
    // file to get going.
    static std::unique_ptr<ModelContainer> open(const QString& path, QString* error);
    // AppPaths::applicationSupport() + "/Quorlin.sqlite" (the folder is created).
    static QString defaultStorePath();

    ~ModelContainer();
    ModelContainer(const ModelContainer&) = delete;
    ModelContainer& operator=(const ModelContainer&) = delete;

    ModelContext* mainContext(); // used on the main thread only
    QString path() const { return m_path; }

private:
    ModelContainer(const QString& path, const QString& connectionName);

    QString m_path;
    QString m_connectionName;
    std::unique_ptr<ModelContext> m_mainContext;
};
