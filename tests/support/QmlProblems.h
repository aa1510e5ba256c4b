#pragma once

#include <QString>
#include <QStringList>

// Window tests fail on any warning or error QML reports, however it is reported.

// What QML has reported since the recorder was installed (or last cleared).
QStringList& qmlProblems();
// Installs the recorder in front of the current message handler; messages still reach it.
void installQmlProblemRecorder();
// Puts the previous message handler back.
void removeQmlProblemRecorder();

// Where a test writes the screenshot `name`: $QUORLIN_BUILD_DIR/screenshots/name.png.
QString screenshotPath(const QString& name);
