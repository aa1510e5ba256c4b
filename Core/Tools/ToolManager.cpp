/*
 * Keeps the list of tools and writes the system prompt's block about them. The shared registry
 * fills itself with the built-in tools in its constructor; the other constructor takes a ready
 * list and registers nothing more. generateToolPrompt() then joins the date, the call format and
 * each tool's definition().
 */
#include "ToolManager.h"

#include "Core/Services/Clock.h"
#include "Core/Services/Console.h"

#include <QCoreApplication>
#include <QLocale>

#include <algorithm>

ToolManager& ToolManager::shared()
{
    static ToolManager* manager = [] {
        auto* m = new ToolManager; // lives for the process
        // The first caller may be on a worker thread, and a QObject belongs to the thread that
        // creates it. It is moved to the application's thread here because moveToThread() must be
        // called from the object's current thread.
        if (QCoreApplication::instance() && m->thread() != QCoreApplication::instance()->thread())
            m->moveToThread(QCoreApplication::instance()->thread());
        return m;
    }();
    return *manager;
}

ToolManager::ToolManager()
{
    registerBuiltInTools();
}

ToolManager::ToolManager(QList<Entry> tools, bool toolsEnabled)
    : m_tools(std::move(tools)), m_toolsEnabled(toolsEnabled)
{
}

void ToolManager::registerBuiltInTools()
{
    const QList<Entry> builtIn = {{QStringLiteral("vision"), std::make_shared<VisionTool>()},
                                  {QStringLiteral("file_upload"), std::make_shared<FileUploadTool>()},
                                  {QStringLiteral("calculator"), std::make_shared<CalculatorTool>()}};
    QStringList keys;
    for (const Entry& entry : builtIn) {
        m_tools.append(entry);
        keys.append(entry.first);
        emit toolsChanged();
    }
    Console::line(
        QStringLiteral("[ToolManager] Registered %1 tools: %2").arg(m_tools.size()).arg(keys.join(", ")));
}

QString ToolManager::generateToolPrompt() const
{
    if (!m_toolsEnabled || m_tools.isEmpty())
        return QString();

    const QString date = QLocale::system().toString(Clock::current().now().toLocalTime().date(),
                                                    QStringLiteral("MMMM d, yyyy"));
    // Sorting a copy leaves the registry untouched for other reading threads. Order goes by the
    // tool's own name, not its key: calculator, file_read, vision.
    QList<Entry> sorted = m_tools;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Entry& a, const Entry& b) { return a.second->name() < b.second->name(); });

    QString prompt =
        QStringLiteral("\n## Current Date: ") + date +
        QStringLiteral("\n\n## Available Tools\n\nYou have access to tools. To use a tool, output:\n\n"
                       "<tool_call>{\"name\": \"tool_name\", \"params\": {\"param1\": \"value1\"}}"
                       "</tool_call>\n");
    // The extra newline gives a blank line before each section, as the text so far already ends
    // with one.
    for (const Entry& entry : sorted)
        prompt += u'\n' + entry.second->definition();
    prompt += QStringLiteral("\n\nUse tools when appropriate. Wait for results before continuing.\n");

    Console::line(QStringLiteral("[ToolManager] Generated tool prompt (%1 chars) for %2 tools")
                      .arg(prompt.size())
                      .arg(m_tools.size()));
    return prompt;
}
