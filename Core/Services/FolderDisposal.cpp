#include "FolderDisposal.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>

FolderDisposal& FolderDisposal::shared()
{
    static FolderDisposal disposal;
    return disposal;
}

FolderDisposal::FolderDisposal()
{
    // One thread: removals run in the order they were asked for.
    m_pool.setMaxThreadCount(1);
    m_pool.setExpiryTimeout(-1);
}

void FolderDisposal::dispose(const QString& folder, std::function<void(bool removed)> done)
{
    const QFileInfo info(folder);
    const QString aside = QDir(info.path())
                              .filePath(QStringLiteral(".deleting-") + info.fileName() + u'-' +
                                        QUuid::createUuid().toString(QUuid::WithoutBraces));
    // When it cannot be moved it is removed where it is.
    const QString target = QDir().rename(folder, aside) ? aside : folder;
    enqueue([target, done = std::move(done)] {
        const bool removed = QDir(target).removeRecursively();
        if (done)
            done(removed);
    });
}

void FolderDisposal::enqueue(std::function<void()> task)
{
    m_pool.start(std::move(task));
}

void FolderDisposal::waitForDone()
{
    m_pool.waitForDone();
}
