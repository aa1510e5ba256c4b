#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// Opens a link clicked in a reply through the desktop's handler: http, https and
// mailto only; anything else is refused and stays text.
class ReplyLinks : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    // True when the link was handed to the desktop.
    Q_INVOKABLE static bool open(const QString& url);
};
