#pragma once

#include "MarkdownDocument.h"

#include <QtQml/qqmlregistration.h>

// A block's kinds as the delegates name them: MarkdownBlock.CodeBlock, MarkdownBlock.Task.
namespace MarkdownBlockKinds {
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(MarkdownBlock)
QML_NAMED_ELEMENT(MarkdownBlock)
} // namespace MarkdownBlockKinds
