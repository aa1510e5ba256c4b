// The fake backend as a program: prints its port on the first line, then
// serves until it is stopped. `--catalog FILE` serves that catalog instead.
#include "FakeBackend.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    FakeBackend backend;
    const QStringList args = app.arguments();
    const qsizetype at = args.indexOf(QStringLiteral("--catalog"));
    if (at > 0) {
        QFile file(args.value(at + 1));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "fake-backend: cannot read catalog %s\n", qPrintable(args.value(at + 1)));
            return 2;
        }
        backend.setCatalog(file.readAll());
    }
    if (!backend.start()) {
        std::fprintf(stderr, "fake-backend: cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::printf("%u\n", unsigned(backend.port()));
    std::fflush(stdout);
    return app.exec();
}
