#pragma once

#include "ChatServices.h"

#include "Core/AI/MLXModel.h"

#include <QColor>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

// The no-model card's content: its variant (no model at all, or image models without a
// chat model), the catalog slot (the recommended model, a failed fetch with Retry, or the
// catalog still loading) and the recommended model's row. Main thread only.
class NoModelCardModel : public QObject {
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(bool hasOnlyImageGenModels READ hasOnlyImageGenModels NOTIFY changed)
    Q_PROPERTY(QString symbol READ symbol NOTIFY changed)
    Q_PROPERTY(QString colorToken READ colorToken NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(Slot slot READ slot NOTIFY changed)
    Q_PROPERTY(QString modelName READ modelName NOTIFY changed)
    Q_PROPERTY(QString modelSymbol READ modelSymbol NOTIFY changed)
    Q_PROPERTY(QColor modelColor READ modelColor NOTIFY changed)
    Q_PROPERTY(QString modelDetail READ modelDetail NOTIFY changed)

public:
    enum class Slot { recommendedModel, failed, loading };
    Q_ENUM(Slot)

    static Slot slotFor(bool loadedFromBackend, bool hasDefaultModel, bool hasFetchError);
    // The catalog's icon when the icon table draws it, else "cpu".
    static QString modelSymbol(const std::optional<QString>& icon);
    static QString modelDetail(const MLXModel& model);

    // Works in the installed environment (the views create cards this way).
    explicit NoModelCardModel(QObject* parent = nullptr);
    NoModelCardModel(const ChatEnvironment& environment, QObject* parent = nullptr);

    bool hasOnlyImageGenModels() const;
    QString symbol() const;
    QString colorToken() const;
    QString title() const;
    QString message() const;
    Slot slot() const;
    QString modelName() const { return m_default ? m_default->name : QString(); }
    QString modelSymbol() const { return modelSymbol(m_default ? m_default->icon : std::nullopt); }
    QColor modelColor() const { return m_default ? m_default->iconBackgroundColor() : QColor(); }
    QString modelDetail() const { return m_default ? modelDetail(*m_default) : QString(); }

    // Fetches the catalog again, then rebuilds the image catalog whatever the outcome;
    // each call starts one more fetch. The card follows the services' new state.
    Q_INVOKABLE void retry();

signals:
    void changed();

private:
    void refresh();

    ChatEnvironment m_env;
    // Looked up when the catalog changes, not on every draw (the lookup logs).
    std::optional<MLXModel> m_default;
};
