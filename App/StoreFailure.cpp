/*
 * Turns a failed store open into a readable message and shows it in a separate window. describe is
 * plain text work, while show needs a running application object. show has its own QML engine and
 * event loop, so it works before the main window or its engine exists.
 */
#include "StoreFailure.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QUrl>

namespace {
const QUrl kWindow(QStringLiteral("qrc:/qt/qml/Quorlin/StoreFailureWindow.qml"));
} // namespace

namespace StoreFailure {

Message describe(const QString& path, const QString& error)
{
    // The store's errors lead with the path, which the window shows on its own line.
    QString reason = error;
    const QString lead = QStringLiteral("cannot open the store at %1: ").arg(path);
    // For path /a/b and error "cannot open the store at /a/b: disk full", this leaves "disk full",
    // shown as "Disk full". An error without that lead is kept whole.
    if (reason.startsWith(lead))
        reason = reason.mid(lead.size());
    if (reason.isEmpty())
        reason = QStringLiteral("unknown error");
    // Indexing is valid because an empty reason was replaced just above.
    reason[0] = reason[0].toUpper();
    return Message{
        QStringLiteral("Quorlin cannot open its database"),
        QStringLiteral("Your conversations and memories are kept in this file. Quorlin has left it "
                       "exactly as it was and has to close."),
        path, reason};
}

void show(const Message& message)
{
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return;
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.setInitialProperties({{QStringLiteral("heading"), message.title},
                                 {QStringLiteral("explanation"), message.explanation},
                                 {QStringLiteral("file"), message.file},
                                 {QStringLiteral("reason"), message.reason}});
    engine.load(kWindow);
    // Without a window there is nothing to close, so entering the event loop would leave the
    // program waiting.
    if (engine.rootObjects().isEmpty())
        return;
    QGuiApplication::exec();
}

} // namespace StoreFailure
