#pragma once

#include "Core/Tools/AgentTool.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <utility>

// The registry of the assistant's tools and the tool block of the system prompt.
// Filled once at creation; read from generation threads without a lock.
class ToolManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool toolsEnabled READ toolsEnabled NOTIFY toolsEnabledChanged)

public:
    static ToolManager& shared();

    using Entry = std::pair<QString, std::shared_ptr<const AgentTool>>; // registry key, tool
    const QList<Entry>& tools() const { return m_tools; }
    bool toolsEnabled() const { return m_toolsEnabled; }
    std::optional<QString> currentlyExecutingTool() const { return m_currentlyExecutingTool; }

    // The tool block, or "" when tools are off or none is registered.
    QString generateToolPrompt() const;

    // A registry of the given tools (tests); the shared one holds the built-in tools.
    explicit ToolManager(QList<Entry> tools, bool toolsEnabled = true);

signals:
    void toolsChanged();
    void toolsEnabledChanged();

private:
    ToolManager();
    void registerBuiltInTools();

    QList<Entry> m_tools;
    bool m_toolsEnabled = true;
    std::optional<QString> m_currentlyExecutingTool;
};
