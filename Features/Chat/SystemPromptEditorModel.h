#pragma once

#include "ChatServices.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// The system prompt editor's sheet: opened with the prompt that applies now, Save stores
// the text as edited for the current mode, Reset forgets the stored prompt and shows the
// mode's built-in one (the sheet stays open), Cancel stores nothing. Main thread only.
class SystemPromptEditorModel : public QObject {
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(bool isOpen READ isOpen NOTIFY isOpenChanged)
    Q_PROPERTY(QString editedText READ editedText WRITE setEditedText NOTIFY editedTextChanged)
    Q_PROPERTY(QString characterCountText READ characterCountText NOTIFY editedTextChanged)

public:
    // "N characters", counting what a reader sees as one character.
    static QString characterCountText(const QString& text);

    // Works in the installed environment (the views create editors this way).
    explicit SystemPromptEditorModel(QObject* parent = nullptr);
    SystemPromptEditorModel(const ChatEnvironment& environment, QObject* parent = nullptr);

    bool isOpen() const { return m_isOpen; }
    QString editedText() const { return m_editedText; }
    void setEditedText(const QString& text);
    QString characterCountText() const { return characterCountText(m_editedText); }

    Q_INVOKABLE void open();
    Q_INVOKABLE void save();
    Q_INVOKABLE void reset();
    Q_INVOKABLE void cancel();

signals:
    void isOpenChanged();
    void editedTextChanged();

private:
    void setOpen(bool open);
    QString currentPrompt() const;

    ChatEnvironment m_env;
    bool m_isOpen = false;
    QString m_editedText;
};
