#pragma once

#include "ChatServices.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

// What the empty chat shows for the current model's kind: its title, the image-mode
// notice and four suggestion cards whose prompts go into the input field. Main thread only.
class ChatEmptyState : public QObject {
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(Mode mode READ mode NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(bool showsCapabilityNotice READ showsCapabilityNotice NOTIFY changed)
    // Each card: {symbol, colorToken, title, description, prompt}; colorToken names a DS colour.
    Q_PROPERTY(QVariantList cards READ cardValues NOTIFY changed)

public:
    enum class Mode { image, vision, chat };
    Q_ENUM(Mode)

    struct SuggestionCard {
        QString symbol;
        QString colorToken;
        QString title;
        QString description; // empty: the card shows no description line
        QString prompt;      // replaces the input field's text
    };

    // Image before vision; chat otherwise.
    static Mode modeFor(bool imageGenMode, bool vlmMode);
    static QString title(Mode mode);
    static QList<SuggestionCard> cards(Mode mode);

    // Works in the installed environment (the views create it this way).
    explicit ChatEmptyState(QObject* parent = nullptr);
    ChatEmptyState(const ChatEnvironment& environment, QObject* parent = nullptr);

    Mode mode() const;
    QString title() const { return title(mode()); }
    bool showsCapabilityNotice() const { return mode() == Mode::image; }
    QVariantList cardValues() const;

signals:
    void changed();

private:
    ChatEnvironment m_env;
};
