#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

class MarkdownBlockModel;
class Message;
Q_MOC_INCLUDE("Core/Data/Message.h")
Q_MOC_INCLUDE("MarkdownBlockModel.h")

// What one message row shows, derived afresh from its message: the look, the
// visible text without reasoning, and which buttons the action row holds. The copy
// action and its two-second check mark live here too.
class MessageRowRules : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Message* message READ message WRITE setMessage NOTIFY messageChanged)
    // The row belongs to an assistant message: the list gives it regenerate and start over.
    Q_PROPERTY(bool offersActions READ offersActions WRITE setOffersActions NOTIFY changed)
    Q_PROPERTY(Look look READ look NOTIFY changed)
    Q_PROPERTY(QString displayContent READ displayContent NOTIFY changed)
    // Whether there is visible text, without handing a long reply's text to the view.
    Q_PROPERTY(bool hasDisplayContent READ hasDisplayContent NOTIFY changed)
    Q_PROPERTY(bool isThinking READ isThinking NOTIFY changed)
    Q_PROPERTY(bool isError READ isError NOTIFY changed)
    Q_PROPERTY(bool isComplete READ isComplete NOTIFY changed)
    // A reply still waiting for its first visible text: the row shows the typing dots.
    Q_PROPERTY(bool showsWaiting READ showsWaiting NOTIFY changed)
    Q_PROPERTY(bool showsActionRow READ showsActionRow NOTIFY changed)
    Q_PROPERTY(bool showsStartOver READ showsStartOver NOTIFY changed)
    Q_PROPERTY(bool showsCopy READ showsCopy NOTIFY changed)
    Q_PROPERTY(bool showsRegenerate READ showsRegenerate NOTIFY changed)
    // The attached picture of a user message; null when there is none or it does not decode.
    Q_PROPERTY(QImage attachedImage READ attachedImage NOTIFY attachedImageChanged)
    Q_PROPERTY(bool hasAttachedImage READ hasAttachedImage NOTIFY attachedImageChanged)
    // The visible text's Markdown blocks, fed from here so a streaming reply never passes
    // its whole text through the view's bindings.
    Q_PROPERTY(MarkdownBlockModel* markdown READ markdown CONSTANT)
    Q_PROPERTY(bool isCopied READ isCopied NOTIFY isCopiedChanged)
    Q_PROPERTY(QString copyIconSymbol READ copyIconSymbol NOTIFY isCopiedChanged)

public:
    enum class Look { User, Image, Assistant };
    Q_ENUM(Look)

    static constexpr int copiedMilliseconds = 2000;

    explicit MessageRowRules(QObject* parent = nullptr);

    Message* message() const;
    void setMessage(Message* message);
    bool offersActions() const { return m_offersActions; }
    void setOffersActions(bool offers);

    Look look() const;
    QString displayContent() const;
    bool hasDisplayContent() const { return !displayContent().isEmpty(); }
    bool isThinking() const;
    bool isError() const;
    bool isComplete() const;
    bool showsWaiting() const;
    bool showsActionRow() const;
    bool showsStartOver() const;
    bool showsCopy() const;
    bool showsRegenerate() const;
    QImage attachedImage() const;
    bool hasAttachedImage() const { return !attachedImage().isNull(); }
    MarkdownBlockModel* markdown() const { return m_markdown; }
    bool isCopied() const { return m_isCopied; }
    QString copyIconSymbol() const;

    // Puts the visible text, reasoning removed, on the clipboard; the check mark shows
    // for two seconds after each copy.
    Q_INVOKABLE void copyToClipboard();

signals:
    void messageChanged();
    void changed();
    void attachedImageChanged();
    void isCopiedChanged();

private:
    void contentChanged();

    QPointer<Message> m_message;
    MarkdownBlockModel* m_markdown;
    mutable bool m_displayKnown = false;
    mutable QString m_display;
    bool m_offersActions = false;
    bool m_isCopied = false;
    mutable bool m_attachedKnown = false;
    mutable QImage m_attached;
};
