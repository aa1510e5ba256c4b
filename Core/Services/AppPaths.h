#pragma once

#include <QString>

// Where the application keeps its files. HOME and the XDG variables place them,
// so every test runs in a temporary HOME of its own.
namespace AppPaths {

// $XDG_CONFIG_HOME/Quorlin
QString settingsFolder();
// The per-user defaults file inside settingsFolder().
QString settingsFile();
// $XDG_DATA_HOME/Quorlin: the application-support folder (database, bookkeeping files).
QString applicationSupport();
// applicationSupport()/CustomModels: imported models, one folder per UUID.
QString customModels();
// The user's Documents folder ($XDG_DOCUMENTS_DIR, else ~/Documents).
QString documents();
// Documents/huggingface/models: the weights cache, one subfolder per repository id.
QString weightsCache();

} // namespace AppPaths
