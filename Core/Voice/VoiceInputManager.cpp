/*
 * Holds the state of speech input and tells its observers about changes. A recognizer derived from
 * this class reports through setRecording() and setPartialTranscription(); stopRecording() ends
 * the audio and turns the last partial text into the finished one. The text and recording setters
 * store first and emit afterwards, so a handler already reads the new value, and setting an equal
 * value emits nothing.
 */
#include "VoiceInputManager.h"

VoiceInputManager::VoiceInputManager(Authorization status, QObject* parent) : QObject(parent)
{
    updateAuthorizationStatus(status);
}

VoiceInputManager& VoiceInputManager::shared()
{
    static VoiceInputManager* instance = new VoiceInputManager(Authorization::notDetermined);
    return *instance;
}

void VoiceInputManager::updateAuthorizationStatus(Authorization status)
{
    switch (status) {
    case Authorization::authorized:
        m_isAuthorized = true;
        m_errorMessage.clear();
        break;
    case Authorization::denied:
        m_isAuthorized = false;
        m_errorMessage = QStringLiteral("Speech recognition access denied. Please enable in Settings.");
        break;
    case Authorization::restricted:
        m_isAuthorized = false;
        m_errorMessage = QStringLiteral("Speech recognition is restricted on this device.");
        break;
    case Authorization::notDetermined:
        m_isAuthorized = false;
        m_errorMessage.clear();
        break;
    case Authorization::unknown:
        m_isAuthorized = false; // the message stays as it was
        break;
    }
}

void VoiceInputManager::stopRecording()
{
    // Makes a second stop harmless: the audio hooks do not run again and the finished text is not
    // replaced.
    if (!m_isRecording)
        return;
    stopAudio();
    endAudio();
    setRecording(false);
    // Read after endAudio(), so text a recognizer reports during that call is still included. An
    // empty partial text keeps the previous transcription, and the partial text itself stays until
    // it is replaced or cleared.
    if (!m_partialTranscription.isEmpty())
        setTranscribedText(m_partialTranscription);
}

void VoiceInputManager::clearTranscription()
{
    // Only the texts are emptied; a running recording goes on.
    setTranscribedText(QString());
    setPartialTranscription(QString());
}

void VoiceInputManager::setRecording(bool recording)
{
    if (m_isRecording == recording)
        return;
    m_isRecording = recording;
    emit isRecordingChanged();
}

void VoiceInputManager::setPartialTranscription(const QString& text)
{
    if (m_partialTranscription == text)
        return;
    m_partialTranscription = text;
    emit partialTranscriptionChanged();
}

void VoiceInputManager::setTranscribedText(const QString& text)
{
    if (m_transcribedText == text)
        return;
    m_transcribedText = text;
    emit transcribedTextChanged();
}
