// Streams one 4,096-token reply through a chat screen into the store and prints the
// cost per fragment and how many times the store was written.
#include "ChatBenchSetup.h"
#include "Core/Data/Conversation.h"
#include "Core/Data/Message.h"
#include "Core/Data/ModelContext.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"
#include "Core/Services/Console.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Console::setSink([](const QString&) {});  // the engine's log lines would drown the figures
  KeychainHelper::installSharedStore(std::make_shared<MemorySecretStore>());
  ChatBenchSetup setup;
  QString error;
  // The comma operator prints the error and then makes 1 the exit code.
  if (!setup.open(&error)) return std::fprintf(stderr, "%s\n", qPrintable(error)), 1;
  ModelContainer* store = setup.store.get();
  ChatController& chat = *setup.chat;
  auto& runtime = setup.runtime;
  int writes = 0;
  QObject::connect(store->mainContext(), &ModelContext::saved, [&] { ++writes; });

  constexpr int tokens = 4096;
  // Scripted before the message is sent, so that the run finds its 4,096 tokens ready.
  runtime->lastModel()->script(std::vector<TokenId>(tokens, TokenId('a')));
  QElapsedTimer timer;
  timer.start();
  chat.setInputText(QStringLiteral("Write a long story"));
  chat.sendMessage();
  Message* reply = chat.currentConversation()->messages().last();
  int fragments = 0;
  // Counts changes of the reply's text, not tokens. The reply exists only once sendMessage has
  // returned, and no events are processed between that call and this connection.
  QObject::connect(reply, &Message::contentChanged, [&] { ++fragments; });
  if (!waitFor([&] { return reply->isComplete(); }))
    return std::fprintf(stderr, "the reply did not complete\n"), 1;
  // Runs from before the input text is set until waitFor notices completion, so it includes the
  // wait's own delay.
  const double ms = double(timer.nsecsElapsed()) / 1e6;

  std::printf("fragments: %d (%lld characters)\n", fragments, qlonglong(reply->content().size()));
  // The max keeps the division defined when no fragment came. As an example, 819.2 ms over 4,096
  // fragments is 200 us each.
  std::printf("total: %.1f ms, per fragment: %.1f us (engine, controller and store)\n", ms,
              ms * 1000.0 / std::max(fragments, 1));
  std::printf("store writes during the reply: %d\n", writes);
  return 0;
}
