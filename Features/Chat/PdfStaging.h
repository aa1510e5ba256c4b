#pragma once

#include "ChatAccessories.h"

#include <QString>

#include <optional>

// A PDF's description as the chat stages it ("application/pdf", with its page count,
// size and first-page thumbnail); none when the file does not open as a PDF. Reads the
// file: call it off the GUI thread (the chat's environment does, as its readPdf).
std::optional<FileMetadata> readStagedPdf(const QString& path);
