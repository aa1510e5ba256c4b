#pragma once

#include "ChatServices.h"

#include "Core/AI/CustomModel.h"
#include "Core/AI/MLXModel.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>

// The chat header's rules: the model menu's entries and label, the offline badge and
// whether the reasoning toggle is offered. A choice goes to the app state, which loads
// the model; the header itself only shows what that changes. Main thread only.
class ChatHeaderModel : public QObject {
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(QString modelSelectorTitle READ modelSelectorTitle NOTIFY changed)
    Q_PROPERTY(StatusMark statusMark READ statusMark NOTIFY changed)
    Q_PROPERTY(bool isModelLoaded READ isModelLoaded NOTIFY changed)
    Q_PROPERTY(bool isMenuEnabled READ isMenuEnabled NOTIFY changed)
    Q_PROPERTY(bool showsOfflineBadge READ showsOfflineBadge NOTIFY changed)
    Q_PROPERTY(bool showsThinkingToggle READ showsThinkingToggle NOTIFY changed)
    // Each entry: {kind, title, id, checked, symbol}; see MenuItem.
    Q_PROPERTY(QVariantList menuItems READ menuItemValues NOTIFY changed)

public:
    // The label's mark before the title.
    enum class StatusMark { none, spinner, dot };
    Q_ENUM(StatusMark)
    enum class ItemKind { catalogModel, customModel, divider, section, downloadModels };
    Q_ENUM(ItemKind)

    struct MenuItem {
        ItemKind kind;
        QString title;
        QString id; // catalog id, or the imported model's UUID text
        bool checked = false;
        QString symbol;
        bool operator==(const MenuItem&) const = default;
    };

    // Catalog models for this platform: chat and vision ones downloaded as language models,
    // image ones downloaded as image models; imported catalog entries never.
    static QList<MLXModel> downloadedModels(const QList<MLXModel>& available, const QSet<QString>& downloaded,
                                            const std::function<bool(const QString&)>& imageDownloaded);
    // The downloaded chat and vision models alone.
    static QList<MLXModel> downloadedChatModels(const QList<MLXModel>& available,
                                                const QSet<QString>& downloaded);
    // Imported models of a known type.
    static QList<CustomModel> customModels(const QList<CustomModel>& imported);
    static QString modelSelectorTitle(bool loading, bool loaded, const QString& currentModelName);
    static StatusMark statusMark(bool loading, bool loaded);
    // The menu top to bottom: catalog models, the "Custom Models" section, "Download Models...".
    static QList<MenuItem> menuItems(const QList<MLXModel>& models, const QList<CustomModel>& custom,
                                     const QString& currentModelId, bool loaded);
    static QString thinkingHelp(bool enabled);

    // Works in the installed environment (the views create headers this way).
    explicit ChatHeaderModel(QObject* parent = nullptr);
    ChatHeaderModel(const ChatEnvironment& environment, QObject* parent = nullptr);

    QString modelSelectorTitle() const;
    StatusMark statusMark() const;
    bool isModelLoaded() const;
    // Off while either engine works or a model loads: no second choice meanwhile.
    bool isMenuEnabled() const;
    bool showsOfflineBadge() const;
    bool showsThinkingToggle() const;
    QList<MenuItem> menuItems() const;
    QVariantList menuItemValues() const;

    // Chooses a catalog model by id, or an imported model by UUID text; ignored while the
    // menu is disabled or when the id names no offered model.
    Q_INVOKABLE void chooseModel(const QString& id);
    Q_INVOKABLE void chooseCustomModel(const QString& id);
    Q_INVOKABLE QString thinkingHelpText(bool enabled) const { return thinkingHelp(enabled); }

signals:
    void changed();

private:
    QList<MLXModel> offeredModels() const;

    ChatEnvironment m_env;
};
