#include "App/QuorlinApp.h"

#include <QtQml/QQmlExtensionPlugin>

// The views' QML modules are static plugins.
Q_IMPORT_QML_PLUGIN(QuorlinPlugin)
Q_IMPORT_QML_PLUGIN(Quorlin_ChatPlugin)
Q_IMPORT_QML_PLUGIN(Quorlin_SettingsPlugin)
Q_IMPORT_QML_PLUGIN(Quorlin_SharedPlugin)

int main(int argc, char* argv[])
{
    return QuorlinApp::run(argc, argv);
}
