#pragma once

#include <QString>

#include <functional>

// The application's diagnostics: plain lines on standard output, exactly as
// written, one per call. Tests capture them with ConsoleCapture.
namespace Console {

void line(const QString& text);

// Replaces the writer; an empty function restores standard output.
// Returns the previous writer so captures can nest.
using Sink = std::function<void(const QString&)>;
Sink setSink(Sink sink);

} // namespace Console
