#pragma once

#include "ChatController.h"

#include "Core/Voice/VoiceInputManager.h"

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

// What the input bar shows and does around its controller: which rows appear, the send
// button's symbol and whether it works, Return and Shift-Return, the accessories' texts,
// and the voice strip with its hand-over of a finished transcription into the field.
// Lives as long as the bar is shown. Main thread only.
class InputBarRules : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(ChatController* controller READ controller WRITE setController NOTIFY controllerChanged)

    Q_PROPERTY(bool showsQuickActions READ showsQuickActions NOTIFY changed)
    Q_PROPERTY(bool showsAddImageButton READ showsAddImageButton NOTIFY changed)
    Q_PROPERTY(QString sendSymbol READ sendSymbol NOTIFY changed)
    Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY changed)
    Q_PROPERTY(qreal capsuleOpacity READ capsuleOpacity NOTIFY changed)
    Q_PROPERTY(qreal capsuleBorderOpacity READ capsuleBorderOpacity NOTIFY changed)

    Q_PROPERTY(bool showsVoiceStrip READ showsVoiceStrip NOTIFY changed)
    // The live transcription, or "Listening..." while there is none.
    Q_PROPERTY(QString voiceStripText READ voiceStripText NOTIFY changed)
    Q_PROPERTY(bool voiceStripHasTranscription READ voiceStripHasTranscription NOTIFY changed)

    Q_PROPERTY(QImage attachedPicture READ attachedPicture NOTIFY changed)
    Q_PROPERTY(QString stagedFileDetail READ stagedFileDetail NOTIFY changed)
    Q_PROPERTY(QString stagedFileSymbol READ stagedFileSymbol NOTIFY changed)
    Q_PROPERTY(QColor stagedFileColor READ stagedFileColor NOTIFY changed)
    // One {tool, iconSymbol, label} per active tool, in the controller's order.
    Q_PROPERTY(QVariantList toolPills READ toolPills NOTIFY changed)

public:
    static constexpr int maxVisibleLines = 6;

    explicit InputBarRules(QObject* parent = nullptr);

    ChatController* controller() const { return m_controller; }
    void setController(ChatController* controller);
    // The shared manager unless a test gives its own.
    VoiceInputManager* voiceManager() const { return m_voice; }
    void setVoiceManager(VoiceInputManager* manager);

    bool showsQuickActions() const;
    bool showsAddImageButton() const;
    QString sendSymbol() const;
    bool sendEnabled() const;
    qreal capsuleOpacity() const;
    qreal capsuleBorderOpacity() const;
    bool showsVoiceStrip() const;
    QString voiceStripText() const;
    bool voiceStripHasTranscription() const;
    QImage attachedPicture() const;
    QString stagedFileDetail() const;
    QString stagedFileSymbol() const;
    QColor stagedFileColor() const;
    QVariantList toolPills() const;

    // Shift-Return: appends a line feed at the end of the text unless input is blocked.
    // True when it took the key press (no submit follows).
    Q_INVOKABLE bool shiftReturn();
    // Return: sends when input is not blocked, the trimmed text is not empty and no reply
    // runs. The text stays as typed; the send clears it.
    Q_INVOKABLE void submit();
    // The send button: stops a running reply or image request, else sends.
    Q_INVOKABLE void sendOrStop();
    // The add-image button; the bar then asks its screen for the image importer.
    Q_INVOKABLE void addImageTapped();
    Q_INVOKABLE void removeTool(const QString& rawValue);
    // The voice strip's Done.
    Q_INVOKABLE void stopRecording();
    // Lines the field shows for `contentLines` lines of text: 1 to 6, then it scrolls.
    Q_INVOKABLE int visibleLines(int contentLines) const;

signals:
    void controllerChanged();
    void changed();

private:
    void takeTranscription();

    QPointer<ChatController> m_controller;
    QPointer<VoiceInputManager> m_voice;
};
