/*
 * Edits a private copy of the app's system prompt and writes it back only on save. The sheet's
 * visibility goes through setOpen, which, like setEditedText, signals only real changes, so a
 * binding that writes back the same text stops there. Without an app state the prompt reads as
 * empty and nothing is stored.
 */
#include "SystemPromptEditorModel.h"

#include "Shared/Graphemes.h"

QString SystemPromptEditorModel::characterCountText(const QString& text)
{
    return QString::number(Graphemes::count(text)) + QStringLiteral(" characters");
}

SystemPromptEditorModel::SystemPromptEditorModel(QObject* parent)
    : SystemPromptEditorModel(ChatEnvironment::installed(), parent)
{
}

SystemPromptEditorModel::SystemPromptEditorModel(const ChatEnvironment& environment, QObject* parent)
    : QObject(parent), m_env(environment)
{
}

void SystemPromptEditorModel::setEditedText(const QString& text)
{
    if (text == m_editedText)
        return;
    m_editedText = text;
    emit editedTextChanged();
}

QString SystemPromptEditorModel::currentPrompt() const
{
    return m_env.appState ? m_env.appState->systemPrompt() : QString();
}

void SystemPromptEditorModel::setOpen(bool open)
{
    if (open == m_isOpen)
        return;
    m_isOpen = open;
    emit isOpenChanged();
}

void SystemPromptEditorModel::open()
{
    // Filled before the sheet opens, so a handler of isOpenChanged finds the new text in place.
    setEditedText(currentPrompt());
    setOpen(true);
}

void SystemPromptEditorModel::save()
{
    // Stored exactly as edited: an empty text is an empty custom prompt.
    if (m_env.appState)
        m_env.appState->setSystemPrompt(m_editedText);
    setOpen(false);
}

void SystemPromptEditorModel::reset()
{
    if (m_env.appState)
        m_env.appState->resetSystemPrompt();
    setEditedText(currentPrompt());
}

void SystemPromptEditorModel::cancel()
{
    setOpen(false);
}
