#pragma once

#include "ChatAccessories.h"

#include <QString>

// How a tool pill shows each tool.
namespace ChatToolDisplay {

QString symbol(ChatTool tool);
QString label(ChatTool tool);

} // namespace ChatToolDisplay
