/*
 * A Qt message handler that keeps QML warnings and errors in one shared list and passes each
 * message on to the handler it replaced. Appends take a mutex because Qt may call a handler from
 * several threads.
 */
#include "QmlProblems.h"

#include <QDir>
#include <QMutex>
#include <QMutexLocker>
#include <QtGlobal>

namespace {

QMutex problemsMutex;
QtMessageHandler previousHandler = nullptr;

void recordQmlMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const QString category = QString::fromLatin1(context.category ? context.category : "");
    const bool fromQml = category.startsWith("qt.qml") || category == "qml" || category == "js" ||
                         message.contains("qrc:/") || message.contains(".qml");
    // The types are excluded by name because QtInfoMsg has a higher value than the error types, so
    // an ordered comparison would let it in.
    if (type != QtDebugMsg && type != QtInfoMsg && fromQml) {
        QMutexLocker lock(&problemsMutex);
        qmlProblems().append(message);
    }
    // The lock has ended with the block above, so the earlier handler runs without it.
    if (previousHandler)
        previousHandler(type, context, message);
}

} // namespace

QStringList& qmlProblems()
{
    static QStringList problems;
    return problems;
}

void installQmlProblemRecorder()
{
    previousHandler = qInstallMessageHandler(recordQmlMessages);
}

void removeQmlProblemRecorder()
{
    qInstallMessageHandler(previousHandler);
}

QString screenshotPath(const QString& name)
{
    const QString folder = qEnvironmentVariable("QUORLIN_BUILD_DIR") + "/screenshots";
    QDir().mkpath(folder);
    return folder + "/" + name + ".png";
}
