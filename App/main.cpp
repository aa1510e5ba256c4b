#include "App/QuorlinApp.h"

#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(QuorlinPlugin)

int main(int argc, char* argv[])
{
    return QuorlinApp::run(argc, argv);
}
