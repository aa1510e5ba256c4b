/*
 * Derives what the chat's input bar shows and allows from the chat controller and the voice
 * manager, and passes the user's actions back to the controller. It keeps no copy of their state:
 * their signals are forwarded as changed(), and the getters read the current values afresh.
 * Finished speech flows the other way, from the voice manager into the controller's input text.
 * Without a controller the getters fall back to a disabled or empty look and the actions do
 * nothing.
 */
#include "InputBarRules.h"

#include "ChatTextRules.h"
#include "ChatToolDisplay.h"
#include "StagedFileDisplay.h"

#include "Core/Services/Console.h"

#include <algorithm>

InputBarRules::InputBarRules(QObject* parent) : QObject(parent)
{
    // Goes through the setter so that the shared manager's signals are connected as for a manager
    // set later.
    setVoiceManager(&VoiceInputManager::shared());
}

void InputBarRules::setController(ChatController* controller)
{
    if (m_controller == controller)
        return;
    // Without this the bar would keep reacting to the old controller, and setting it again later
    // would connect its signals twice.
    if (m_controller)
        disconnect(m_controller, nullptr, this, nullptr);
    m_controller = controller;
    if (controller) {
        connect(controller, &ChatController::stateChanged, this, &InputBarRules::changed);
        connect(controller, &ChatController::inputTextChanged, this, &InputBarRules::changed);
    }
    emit controllerChanged();
    emit changed();
}

void InputBarRules::setVoiceManager(VoiceInputManager* manager)
{
    if (m_voice == manager)
        return;
    if (m_voice)
        disconnect(m_voice, nullptr, this, nullptr);
    m_voice = manager;
    if (manager) {
        for (auto signal :
             {&VoiceInputManager::isRecordingChanged, &VoiceInputManager::partialTranscriptionChanged})
            connect(manager, signal, this, &InputBarRules::changed);
        // Only changes after the bar appeared: a text waiting from before stays there.
        connect(manager, &VoiceInputManager::transcribedTextChanged, this, &InputBarRules::takeTranscription);
    }
    emit changed();
}

void InputBarRules::takeTranscription()
{
    const QString text = m_voice ? m_voice->transcribedText() : QString();
    // With no controller the text is left in the manager, not cleared, so it isn't lost. The test
    // for empty text also ends a further call that follows from clearing it below.
    if (text.isEmpty() || !m_controller)
        return;
    // The spoken text replaces whatever was typed.
    m_controller->setInputText(text);
    m_voice->clearTranscription();
}

bool InputBarRules::showsQuickActions() const
{
    const ChatController* c = m_controller;
    // These conditions hide the bar in a new chat and in a conversation alike; the rule below
    // applies only once they have passed.
    if (!c || !c->isInputEnabled() || c->isOtherConversationGenerating() || c->isImageGenMode() ||
        c->isVLMMode())
        return false;
    // In a new chat the bar stays while the user types; in a conversation it makes way.
    return !c->currentConversation() || (c->inputText().isEmpty() && !c->isGenerating());
}

bool InputBarRules::showsAddImageButton() const
{
    return m_controller && m_controller->isVLMMode() && !m_controller->isInputBlocked() &&
           !m_controller->isGeneratingImage();
}

QString InputBarRules::sendSymbol() const
{
    if (!m_controller)
        return QStringLiteral("arrow.up");
    // No default case, so a compiler can warn when the controller gains a button state that has no
    // symbol here.
    switch (m_controller->sendButton()) {
    case ChatController::SendButton::blockedBusy:
    case ChatController::SendButton::stop:
        return QStringLiteral("stop.fill");
    case ChatController::SendButton::blocked:
    case ChatController::SendButton::ready:
    case ChatController::SendButton::idle:
        break;
    }
    return QStringLiteral("arrow.up");
}

bool InputBarRules::sendEnabled() const
{
    const ChatController* c = m_controller;
    // A blocked input wins over everything below, even over a running reply that could otherwise
    // be stopped.
    if (!c || c->isInputBlocked())
        return false;
    // The untrimmed text: spaces alone enable the button and the send decides.
    return !c->inputText().isEmpty() || c->hasAttachedImage() || c->isBusy();
}

qreal InputBarRules::capsuleOpacity() const
{
    return m_controller && m_controller->isInputEnabled() ? 1.0 : 0.7;
}

qreal InputBarRules::capsuleBorderOpacity() const
{
    return m_controller && m_controller->isInputEnabled() ? 1.0 : 0.5;
}

bool InputBarRules::showsVoiceStrip() const
{
    return m_voice && m_voice->isRecording();
}

QString InputBarRules::voiceStripText() const
{
    // voiceStripHasTranscription() is true only when there is a manager, so the pointer needs no
    // second test here.
    return voiceStripHasTranscription() ? m_voice->partialTranscription() : QStringLiteral("Listening...");
}

bool InputBarRules::voiceStripHasTranscription() const
{
    return m_voice && !m_voice->partialTranscription().isEmpty();
}

QImage InputBarRules::attachedPicture() const
{
    return m_controller && m_controller->attachedImage() ? m_controller->attachedImage()->image : QImage();
}

QString InputBarRules::stagedFileDetail() const
{
    return m_controller && m_controller->stagedFile()
               ? StagedFileDisplay::detailString(*m_controller->stagedFile())
               : QString();
}

QString InputBarRules::stagedFileSymbol() const
{
    return m_controller && m_controller->stagedFile()
               ? StagedFileDisplay::icon(m_controller->stagedFile()->filename).symbol
               : QString();
}

QColor InputBarRules::stagedFileColor() const
{
    return m_controller && m_controller->stagedFile()
               ? StagedFileDisplay::icon(m_controller->stagedFile()->filename).color
               : QColor();
}

QVariantList InputBarRules::toolPills() const
{
    QVariantList pills;
    if (!m_controller)
        return pills;
    // Pills follow the order of the active tools. The raw value under "tool" identifies the pill,
    // and removeTool() turns such a value back into a tool.
    for (ChatTool tool : m_controller->activeTools())
        pills.append(QVariantMap{{QStringLiteral("tool"), ChatTools::rawValue(tool)},
                                 {QStringLiteral("iconSymbol"), ChatToolDisplay::symbol(tool)},
                                 {QStringLiteral("label"), ChatToolDisplay::label(tool)}});
    return pills;
}

bool InputBarRules::shiftReturn()
{
    // False tells the caller that no line break was added and the text is unchanged.
    if (!m_controller || m_controller->isInputBlocked())
        return false;
    // At the end of the text, wherever the caret is.
    m_controller->setInputText(m_controller->inputText() + QLatin1Char('\n'));
    return true;
}

void InputBarRules::submit()
{
    if (!m_controller || m_controller->isInputBlocked())
        return;
    // Stricter than sendOrStop(): blank text is refused even with a picture attached, and during a
    // reply this neither sends nor stops it, so typed text stays in the field.
    if (ChatTextRules::trimBlank(m_controller->inputText()).isEmpty() || m_controller->isGenerating())
        return;
    m_controller->sendMessage();
}

void InputBarRules::sendOrStop()
{
    // Checks the button's own rule again, so a call that arrives while the button is disabled has
    // no effect.
    if (!m_controller || !sendEnabled())
        return;
    // Stopping comes before sending: while the controller is busy, a press ends the work and
    // leaves any typed text unsent.
    if (m_controller->isBusy())
        m_controller->stopGeneration();
    else
        m_controller->sendMessage();
}

void InputBarRules::addImageTapped()
{
    Console::line(QStringLiteral("[ChatView] 📸 Add Image button tapped, showPhotoPicker = true"));
}

void InputBarRules::removeTool(const QString& rawValue)
{
    // A raw value that matches no tool is ignored.
    if (const std::optional<ChatTool> tool = ChatTools::fromRawValue(rawValue); tool && m_controller)
        m_controller->removeActiveTool(*tool);
}

void InputBarRules::stopRecording()
{
    if (m_voice)
        m_voice->stopRecording();
}

int InputBarRules::visibleLines(int contentLines) const
{
    // Empty content still takes one line, and content beyond maxVisibleLines doesn't make the
    // field taller. The limit must be at least 1, as std::clamp needs ordered bounds.
    return std::clamp(contentLines, 1, maxVisibleLines);
}
