// The fake backend as a program: prints its port on the first line, then
// serves until it is stopped.
#include "FakeBackend.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

namespace {

const char* usage =
    "usage: fake-backend [options]\n"
    "  --catalog FILE                 serve this catalog JSON\n"
    "  --answer PATH=STATUS[=BODY]    answer the next request to PATH so (repeatable, in order)\n"
    "  --slow PATH=MILLISECONDS       answer the next request to PATH that late\n"
    "  --malformed PATH               answer the next request to PATH with broken JSON\n"
    "  --access-token-lifetime SECS   refuse access tokens (401) once they are that old\n";

// Returns 2 for a bad command line so that main() can return it directly; a failed listen gives 1,
// so a caller can tell the two apart.
int fail(const QString& message)
{
    std::fprintf(stderr, "fake-backend: %s\n%s", qPrintable(message), usage);
    return 2;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    FakeBackend backend;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& option = args[i];
        // Each option takes a value, so this is tested before the option's name is looked at: a
        // lone unknown option is reported as a missing value.
        if (i + 1 >= args.size())
            return fail("missing value after " + option);
        const QString value = args[++i];
        if (option == QLatin1String("--catalog")) {
            QFile file(value);
            if (!file.open(QIODevice::ReadOnly))
                return fail("cannot read catalog " + value);
            backend.setCatalog(file.readAll());
        } else if (option == QLatin1String("--answer")) {
            // Splits at the first two '=' signs, and the body keeps any later ones: "/a=503=x=y"
            // gives path "/a", status 503 and body "x=y". Without a body part the answer's body is
            // empty.
            const QString path = value.section('=', 0, 0);
            bool ok = false;
            const int status = value.section('=', 1, 1).toInt(&ok);
            if (!path.startsWith('/') || !ok)
                return fail("bad --answer " + value);
            backend.enqueue(path, {status, value.section('=', 2).toUtf8()});
        } else if (option == QLatin1String("--slow")) {
            bool ok = false;
            // Takes all that follows the first '=', so a missing number or a second '=' fails the
            // conversion and is refused.
            const int delay = value.section('=', 1).toInt(&ok);
            if (!value.startsWith('/') || !ok || delay < 0)
                return fail("bad --slow " + value);
            backend.enqueue(value.section('=', 0, 0), ScriptedAnswer::delayed(delay));
        } else if (option == QLatin1String("--malformed")) {
            if (!value.startsWith('/'))
                return fail("bad --malformed " + value);
            // The JSON breaks off after a key, so a parser fails although the status is 200.
            backend.enqueue(value, {200, "{\"broken\": "});
        } else if (option == QLatin1String("--access-token-lifetime")) {
            bool ok = false;
            const int seconds = value.toInt(&ok);
            if (!ok || seconds < 0)
                return fail("bad --access-token-lifetime " + value);
            backend.setAccessTokenLifetime(seconds);
        } else {
            return fail("unknown option " + option);
        }
    }
    if (!backend.start()) {
        std::fprintf(stderr, "fake-backend: cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::printf("%u\n", unsigned(backend.port()));
    // When stdout is a pipe it is buffered, and exec() does not return while serving: without the
    // flush, a parent process waiting for the port would hang.
    std::fflush(stdout);
    return app.exec();
}
