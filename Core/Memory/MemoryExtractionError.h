#pragma once

#include <QString>

// Why a memory extraction could not run.
enum class MemoryExtractionError { extractionFailed, modelNotLoaded };

// `detail` is the text an extractionFailed carries.
QString errorDescription(MemoryExtractionError error, const QString& detail = {});
QString errorName(MemoryExtractionError error);
