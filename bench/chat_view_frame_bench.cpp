// Streams a 16,000-character Markdown reply into the live message list (offscreen,
// software renderer) at 100 fragments a second and prints frame-time percentiles: the
// main thread's CPU time from one frame to the next (parse, bindings, layout and
// drawing) and the drawing alone (polish, sync and render).
#include "ChatBenchSetup.h"
#include "Core/Data/Conversation.h"
#include "Core/Data/Message.h"
#include "Core/Data/ModelContext.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"
#include "Core/Services/Console.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

// A reply of `length` characters that mixes every block kind the renderer draws.
QString markdownReply(int length) {
  // The only %-number in the text is the step number, which arg() fills in. Another one added to
  // the sample would disturb that replacement.
  const QString section = QStringLiteral(
      "## Step %1: preparing the data\n\n"
      "The loader reads **each file** once and keeps the *parsed* rows in `memory`; see "
      "[the notes](https://example.org/notes) for the format.\n\n"
      "- Read the header and check the `version` field\n"
      "- Skip rows whose checksum fails\n"
      "  - log them with their offset\n"
      "1. Sort by time\n"
      "2. Merge duplicates\n\n"
      "| Field | Type | Note |\n| :--- | :---: | ---: |\n| id | int | unique |\n| name | text | trimmed |\n\n"
      "```cpp\nfor (const Row& row : rows)\n    total += row.value * weight(row.kind);\n```\n\n"
      "> Keep the raw input until the merge has been checked.\n\n");
  QString out = QStringLiteral("# A long answer\n\n");
  for (int i = 1; out.size() < length; ++i) out += section.arg(i);
  // Whole sections overshoot the length, so the end is cut. The cut can fall inside a table or an
  // open code fence, as it does at many points of a growing reply.
  return out.left(length);
}

// CPU time of the calling thread alone, so it has to be read on the thread being measured. Work on
// the engine's or the pool's threads does not show in it.
qint64 threadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Picks the nearest sample without interpolating, from a sorted copy. With 200 values, p 99 gives
// 0.99 * 199 + 0.5 = 197.51, so index 197, and p 100 gives index 199, the maximum. No samples give
// 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, size_t(p / 100.0 * double(values.size() - 1) + 0.5));
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  // Both variables have to be set before the application object exists, since Qt picks its
  // platform plugin while constructing it. Values already in the environment win, so the bench can
  // also be run on a real display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  QFont font(QStringLiteral("Inter"));
  font.setFamilies({QStringLiteral("Inter"), QStringLiteral("Noto Color Emoji")});
  QGuiApplication::setFont(font);
  Console::setSink([](const QString&) {});
  KeychainHelper::installSharedStore(std::make_shared<MemorySecretStore>());

  int replyLength = 16000;
  int fragmentsPerSecond = 100;
  int fragmentChars = 16;
  const QStringList args = app.arguments();
  // Options are read in pairs of flag and value. An unknown flag is skipped together with its
  // value, and a last flag without a value is ignored.
  for (int i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--chars")
      replyLength = args[i + 1].toInt();
    else if (args[i] == "--rate")
      fragmentsPerSecond = args[i + 1].toInt();
    else if (args[i] == "--fragment")
      fragmentChars = args[i + 1].toInt();
  }

  ChatBenchSetup setup;
  QString error;
  if (!setup.open(&error)) return std::fprintf(stderr, "%s\n", qPrintable(error)), 1;
  ChatController& chat = *setup.chat;
  auto& runtime = setup.runtime;

  // The reply's run holds the engine (the screen streams) while the bench writes the
  // fragments itself, at its own pace.
  runtime->lastModel()->tokenGate.close();
  // One token is enough: the closed gate holds it back, so the run stays unfinished and the
  // reply's text comes from the timer below.
  runtime->lastModel()->script(ScriptedTokenizer::bytes("."));
  chat.setInputText(QStringLiteral("Explain the data pipeline in detail"));
  chat.sendMessage();
  Message* reply = chat.currentConversation()->messages().last();

  QQmlEngine qml;
  qml.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent component(&qml, QUrl("qrc:/qt/qml/Quorlin/Chat/MessageListView.qml"));
  // The controller is handed over at creation, so the view's bindings see it from their first
  // evaluation.
  std::unique_ptr<QObject> object(
      component.createWithInitialProperties({{"controller", QVariant::fromValue(&chat)}}));
  if (!object) return std::fprintf(stderr, "%s\n", qPrintable(component.errorString())), 1;
  QQuickWindow window;
  window.setColor(Qt::white);
  window.resize(900, 800);
  auto* view = qobject_cast<QQuickItem*>(object.get());
  // Sets the visual parent only; `object` still owns the view.
  view->setParentItem(window.contentItem());
  view->setSize(window.size());
  window.show();
  // Qt Quick draws no frames for a window that is not exposed. Draining the events afterwards
  // keeps the first layout out of the figures.
  if (!waitFor([&] { return window.isExposed(); }))
    return std::fprintf(stderr, "the window was not exposed\n"), 1;
  drainEvents();

  // Main-thread busy time between frames: the thread's CPU time, which stops while it
  // waits for events.
  QElapsedTimer clock;
  clock.start();
  std::vector<double> busyMs, drawMs;
  // -1 means that no frame has been seen yet; such a frame only sets the baseline for the next
  // one.
  qint64 lastFrameCpu = -1;
  qint64 drawStart = 0;
  bool measuring = false;
  // Direct connections run the handlers at the moment of the signal, and a queued one would add
  // waiting time to the figures. The CPU figure also relies on frameSwapped being emitted on the
  // main thread, as the software renderer does.
  QObject::connect(
      &window, &QQuickWindow::afterAnimating, &window, [&] { drawStart = clock.nsecsElapsed(); },
      Qt::DirectConnection);
  QObject::connect(
      &window, &QQuickWindow::frameSwapped, &window,
      [&] {
        const qint64 now = clock.nsecsElapsed();
        const qint64 cpu = threadCpuNs();
        // Busy time is the difference between two frames: CPU readings of 12.0 ms and then 19.5 ms
        // give 7.5 ms. Drawing is wall time since afterAnimating in the same frame.
        if (measuring && lastFrameCpu >= 0) {
          busyMs.push_back(double(cpu - lastFrameCpu) / 1e6);
          drawMs.push_back(double(now - drawStart) / 1e6);
        }
        lastFrameCpu = cpu;
      },
      Qt::DirectConnection);

  const QString text = markdownReply(replyLength);
  int written = 0;
  QTimer fragments;
  fragments.setTimerType(Qt::PreciseTimer);
  // Integer division: 100 a second gives 10 ms, while 300 gives 3 ms, which is nearer 333 a
  // second. The printed line therefore calls the rate the one asked.
  fragments.setInterval(1000 / fragmentsPerSecond);
  int fragmentCount = 0;
  QObject::connect(&fragments, &QTimer::timeout, [&] {
    // Each tick sets the whole text so far, not just the new part. By default 16,000 characters in
    // steps of 16 take 1,000 ticks, about 10 seconds, and the min keeps the last step inside the
    // text.
    written = std::min<int>(text.size(), written + fragmentChars);
    reply->setContent(text.left(written));
    ++fragmentCount;
    if (written >= text.size()) fragments.stop();
  });
  measuring = true;
  QElapsedTimer wall;
  wall.start();
  fragments.start();
  // A real event loop that sleeps between events as the application's does (waitFor
  // polls, and its polling would count as the main thread's work).
  QEventLoop loop;
  // Slots run in the order they were connected, so on the last tick the writer above has already
  // stopped the timer when this one looks. The extra 100 ms lets the final frames be drawn, and
  // they count in the wall time too.
  QObject::connect(&fragments, &QTimer::timeout, &loop, [&] {
    if (!fragments.isActive()) QTimer::singleShot(100, &loop, &QEventLoop::quit);
  });
  loop.exec();
  measuring = false;
  const double seconds = double(wall.elapsed()) / 1000.0;

  QQuickItem* list = view->property("list").value<QQuickItem*>();
  // Bottom of the content minus bottom of the viewport. With originY 0, contentHeight 5000,
  // contentY 4200 and height 800 it is 0: the list followed the reply to its end. originY is
  // included because a ListView's content need not start at 0.
  const double distance = list->property("originY").toDouble() + list->property("contentHeight").toDouble() -
                          (list->property("contentY").toDouble() + list->height());

  std::printf("reply: %lld characters in %d fragments over %.1f s (%d a second asked)\n",
              qlonglong(text.size()), fragmentCount, seconds, fragmentsPerSecond);
  std::printf("frames: %zu (%.0f a second); the list ended %.0f points from its end\n", busyMs.size(),
              double(busyMs.size()) / seconds, distance);
  std::printf("main-thread CPU per frame:  p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(busyMs, 50),
              percentile(busyMs, 99), percentile(busyMs, 100));
  std::printf("drawing per frame:          p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(drawMs, 50),
              percentile(drawMs, 99), percentile(drawMs, 100));

  // Lets the held run finish before the controller, store and view it may still report to are
  // destroyed.
  runtime->lastModel()->tokenGate.open();
  waitFor([&] { return !LLMEngine::shared().isGenerating() && !LLMEngine::shared().hasUnfinishedRuns(); });
  return 0;
}
