// A chat screen over a loaded scripted model and a fresh store in a temporary folder: what
// the chat benches share.
#pragma once

#include "ChatFakes.h"
#include "Core/AI/LLMEngine.h"
#include "Core/Data/ModelContainer.h"
#include "EngineTestSupport.h"
#include "Features/Chat/ChatController.h"
#include "ScriptedRuntime.h"

#include <QTemporaryDir>

#include <memory>

struct ChatBenchSetup {
  QTemporaryDir dir;
  std::shared_ptr<ScriptedRuntime> runtime = std::make_shared<ScriptedRuntime>();
  std::unique_ptr<ModelContainer> store;
  FakeAppState state;
  FakeImageService images;
  std::unique_ptr<ChatController> chat;

  // Loads the tiny model and opens the store; false with `error` set when either fails.
  bool open(QString* error) {
    LLMEngine& engine = LLMEngine::shared();
    engine.setRuntime(runtime);
    const QString folder = dir.filePath("model");
    writeTinyModel(folder.toStdString());
    bool loaded = false;
    engine.loadModelFromDirectory(folder, "local/tiny", {}, [&](auto failure) { loaded = !failure; });
    if (!waitFor([&] { return loaded; })) {
      *error = QStringLiteral("the model did not load");
      return false;
    }
    store = ModelContainer::open(dir.filePath("store.sqlite"), error);
    if (!store) return false;
    ChatEnvironment env;
    env.appState = &state;
    env.context = store->mainContext();
    env.images = &images;
    chat = std::make_unique<ChatController>(env);
    return true;
  }
};
