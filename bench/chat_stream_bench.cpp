// Streams one 4,096-token reply through a chat screen into the store and prints the
// cost per fragment and how many times the store was written.
#include "ChatFakes.h"
#include "Core/AI/LLMEngine.h"
#include "Core/Data/Conversation.h"
#include "Core/Data/Message.h"
#include "Core/Data/ModelContainer.h"
#include "Core/Data/ModelContext.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"
#include "Core/Services/Console.h"
#include "EngineTestSupport.h"
#include "Features/Chat/ChatController.h"
#include "ScriptedRuntime.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Console::setSink([](const QString&) {});  // the engine's log lines would drown the figures
  KeychainHelper::installSharedStore(std::make_shared<MemorySecretStore>());
  QTemporaryDir dir;
  auto runtime = std::make_shared<ScriptedRuntime>();
  LLMEngine& engine = LLMEngine::shared();
  engine.setRuntime(runtime);
  const QString folder = dir.filePath("model");
  writeTinyModel(folder.toStdString());
  bool loaded = false;
  engine.loadModelFromDirectory(folder, "local/tiny", {}, [&](auto error) { loaded = !error; });
  if (!waitFor([&] { return loaded; })) return std::fprintf(stderr, "the model did not load\n"), 1;

  QString error;
  auto store = ModelContainer::open(dir.filePath("store.sqlite"), &error);
  if (!store) return std::fprintf(stderr, "%s\n", qPrintable(error)), 1;
  int writes = 0;
  QObject::connect(store->mainContext(), &ModelContext::saved, [&] { ++writes; });

  FakeAppState state;
  FakeImageService images;
  ChatEnvironment env;
  env.appState = &state;
  env.context = store->mainContext();
  env.images = &images;
  ChatController chat(env);

  constexpr int tokens = 4096;
  runtime->lastModel()->script(std::vector<TokenId>(tokens, TokenId('a')));
  QElapsedTimer timer;
  timer.start();
  chat.setInputText(QStringLiteral("Write a long story"));
  chat.sendMessage();
  Message* reply = chat.currentConversation()->messages().last();
  int fragments = 0;
  QObject::connect(reply, &Message::contentChanged, [&] { ++fragments; });
  if (!waitFor([&] { return reply->isComplete(); }))
    return std::fprintf(stderr, "the reply did not complete\n"), 1;
  const double ms = double(timer.nsecsElapsed()) / 1e6;

  std::printf("fragments: %d (%lld characters)\n", fragments, qlonglong(reply->content().size()));
  std::printf("total: %.1f ms, per fragment: %.1f us (engine, controller and store)\n", ms,
              ms * 1000.0 / std::max(fragments, 1));
  std::printf("store writes during the reply: %d\n", writes);
  return 0;
}
