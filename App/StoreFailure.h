#pragma once

#include <QString>

// What the user is told when the object store cannot be opened: the program
// cannot run without it, so it names the file and the reason in a window of its
// own (which needs neither the store nor the app state) before it exits.
namespace StoreFailure {

struct Message {
    QString title;
    QString explanation;
    QString file;
    QString reason;
};

// The message for the store at `path` that failed to open with `error`.
Message describe(const QString& path, const QString& error);

// Shows the message and returns once the user has closed it. Returns at once
// where no one can see a window (the offscreen and minimal platforms).
void show(const Message& message);

} // namespace StoreFailure
