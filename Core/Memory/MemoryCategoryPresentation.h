#pragma once

#include "Core/Data/MemoryCategory.h"

#include <QString>

// How a memory category is named and drawn wherever the user sees it.
QString displayName(MemoryCategory category);
// The design's symbol name; Shared/SymbolIcons turns it into a glyph.
QString symbolName(MemoryCategory category);
