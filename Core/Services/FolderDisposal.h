#pragma once

#include <QString>
#include <QThreadPool>

#include <functional>

// Whether a folder being deleted goes before the call returns, or on the disposal thread.
enum class FolderRemoval { now, inBackground };

// Removes folders off the GUI thread, one after another in the order they were given.
class FolderDisposal {
public:
    static FolderDisposal& shared();

    // Moves `folder` aside at once (a rename beside it, so its name is free for a new
    // download), then removes it on the disposal thread after everything queued before;
    // `done` runs there with whether it is gone.
    void dispose(const QString& folder, std::function<void(bool removed)> done = {});
    // Runs `task` on the disposal thread after everything queued before it.
    void enqueue(std::function<void()> task);
    // Blocks until everything queued has run.
    void waitForDone();

private:
    FolderDisposal();
    QThreadPool m_pool;
};
