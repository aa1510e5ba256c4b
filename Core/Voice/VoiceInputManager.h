#pragma once

#include <QObject>
#include <QString>

// The speech-to-text state of the chat's input field: whether a recording
// runs, its live and its finished transcription, and whether speech
// recognition may be used. Nothing starts a recording yet; stopping one ends
// it and publishes its text. Used on the main thread only.
class VoiceInputManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(QString transcribedText READ transcribedText NOTIFY transcribedTextChanged)
    Q_PROPERTY(bool isAuthorized READ isAuthorized NOTIFY isAuthorizedChanged)
    // Empty when there is nothing to explain.
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(QString partialTranscription READ partialTranscription NOTIFY partialTranscriptionChanged)

public:
    // The speech service's answer about this application, read and never asked.
    enum class Authorization { notDetermined, denied, restricted, authorized, unknown };
    Q_ENUM(Authorization)

    explicit VoiceInputManager(Authorization status, QObject* parent = nullptr);

    // The one instance. No speech service is wired in, so its status is
    // "not determined".
    static VoiceInputManager& shared();

    bool isRecording() const { return m_isRecording; }
    QString transcribedText() const { return m_transcribedText; }
    bool isAuthorized() const { return m_isAuthorized; }
    QString errorMessage() const { return m_errorMessage; }
    QString partialTranscription() const { return m_partialTranscription; }

    // Ends a running recording and hands its partial text over as the
    // finished transcription; does nothing while idle.
    Q_INVOKABLE void stopRecording();
    // Empties both transcriptions.
    Q_INVOKABLE void clearTranscription();

signals:
    void isRecordingChanged();
    void transcribedTextChanged();
    void isAuthorizedChanged();
    void errorMessageChanged();
    void partialTranscriptionChanged();

protected:
    // The recognizer's side: the recording state and the live text it reports.
    void setRecording(bool recording);
    void setPartialTranscription(const QString& text);
    // Stops the microphone, then tells the recognizer the audio has ended.
    virtual void stopAudio() {}
    virtual void endAudio() {}

private:
    void updateAuthorizationStatus(Authorization status);
    void setTranscribedText(const QString& text);

    bool m_isRecording = false;
    QString m_transcribedText;
    bool m_isAuthorized = false;
    QString m_errorMessage;
    QString m_partialTranscription;
};
