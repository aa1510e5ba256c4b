#pragma once

#include "Core/AI/MLXModel.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

// The rules of the "Models" screen: the category tabs, the search, which sections show and
// which catalog models each holds with what its card is given, the imported models, and the
// actions the screen forwards (delete, cancel, retry, the Hub's organisation page). The
// screen only draws this. What the application must change when the current model is deleted
// leaves as a request.
class ModelHubModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY changed)
    // -1 for "All", else a category's index in declaration order.
    Q_PROPERTY(int selectedCategory READ selectedCategory WRITE setSelectedCategory NOTIFY changed)
    // The app state's current model id, handed in by the screen (the delete rules read it).
    Q_PROPERTY(QString currentModelId READ currentModelId WRITE setCurrentModelId NOTIFY changed)
    // The app state's model-loading flag, handed in by the screen (the cards' busy rule).
    Q_PROPERTY(bool isModelLoading READ isModelLoading WRITE setModelLoading NOTIFY changed)
    // [{title, icon, subtitle, category, selected}], "All" first.
    Q_PROPERTY(QVariantList tabs READ tabs NOTIFY changed)
    Q_PROPERTY(QString backendError READ backendError NOTIFY changed)
    Q_PROPERTY(bool showCustomSection READ showCustomSection NOTIFY changed)
    Q_PROPERTY(QString customCountText READ customCountText NOTIFY changed)
    Q_PROPERTY(bool showImportPrompt READ showImportPrompt NOTIFY changed)
    Q_PROPERTY(bool showCatalogSections READ showCatalogSections NOTIFY changed)
    // Each a list of catalog cards: {id, name, icon, iconColor, sizeText, quantization,
    // contextLength, description, isDownloaded, isDownloading, downloadProgress, percentText,
    // downloadSpeed, downloadRemaining, action ("delete", "cancel" or "download"), actionSymbol,
    // actionEnabled, blocked, deleteMessage}.
    Q_PROPERTY(QVariantList downloadingCards READ downloadingCards NOTIFY changed)
    Q_PROPERTY(QVariantList downloadedCards READ downloadedCards NOTIFY changed)
    Q_PROPERTY(QVariantList availableCards READ availableCards NOTIFY changed)
    // The imported models' cards: {uuid, displayName, sizeText, huggingFaceId, statusSymbol,
    // broken, errorText, deleteEnabled, deleteMessage}.
    Q_PROPERTY(QVariantList customCards READ customCards NOTIFY changed)

public:
    explicit ModelHubModel(QObject* parent = nullptr);

    QString searchText() const { return m_searchText; }
    void setSearchText(const QString& text);
    int selectedCategory() const { return m_selectedCategory ? int(*m_selectedCategory) : -1; }
    void setSelectedCategory(int category);
    QString currentModelId() const { return m_currentModelId; }
    void setCurrentModelId(const QString& id);
    bool isModelLoading() const { return m_isModelLoading; }
    void setModelLoading(bool loading);

    QVariantList tabs() const;
    QString backendError() const;
    bool showCustomSection() const;
    QString customCountText() const;
    bool showImportPrompt() const;
    bool showCatalogSections() const;
    QVariantList downloadingCards() const;
    QVariantList downloadedCards() const;
    QVariantList availableCards() const;
    QVariantList customCards() const;

    // The categories that get a tab after "All": "Image Gen" only with 16 GiB or more.
    static QList<MLXModel::ModelCategory> availableCategories();
    bool matchesFilter(const MLXModel& model) const;
    bool isModelDownloading(const MLXModel& model) const;
    bool isModelDownloaded(const MLXModel& model) const;
    QList<MLXModel> downloadingModels() const;
    QList<MLXModel> downloadedModels() const;
    QList<MLXModel> availableModels() const;

    // A catalog model's delete, after the card's confirmation. A model the engine holds stops
    // generating and is unloaded first; when it was the current model, currentModelDeleted
    // asks the application to fall back to the default model.
    Q_INVOKABLE void deleteCatalogModel(const QString& modelId);
    Q_INVOKABLE void cancelCatalogDownload(const QString& modelId);
    // An imported model's delete (its UUID text), with the same care for the model in use.
    Q_INVOKABLE void deleteCustomModel(const QString& uuid);
    // Whether a model may be deleted now: not while it downloads, nor while the engine loads
    // or generates with it.
    bool canDelete(const MLXModel& model) const;
    Q_INVOKABLE bool canDeleteCustomModel(const QString& uuid) const;
    // A card's download: a language model that does not fit the storage budget gets the
    // prompt's message back (nothing starts); otherwise the download starts and the result is
    // empty. Failures arrive in downloadFailed.
    Q_INVOKABLE QString requestDownload(const QString& modelId);
    // The prompt's "Continue".
    Q_INVOKABLE void confirmDownload(const QString& modelId);
    // "View on HuggingFace" of a card.
    Q_INVOKABLE void openModelPage(const QString& huggingFaceId);
    // The storage prompt's message for the models a download would evict.
    static QString evictionMessage(const QList<MLXModel>& evicted, const MLXModel& model);
    // Actions of an available or downloaded catalog card wait while an engine is busy or a
    // model loads; a running download's cancel never waits.
    bool actionsBlocked(bool isDownloading) const;
    // The catalog error banner's Retry.
    Q_INVOKABLE void retryCatalog();
    Q_INVOKABLE void openMLXCommunity();

signals:
    void changed();
    // The current model was deleted: the application clears its loaded flag and makes this
    // model current.
    void currentModelDeleted(const QString& defaultModelId);
    // A card's download failed: the "Download Failed" alert's message.
    void downloadFailed(const QString& message);

private:
    QVariantList cardsOf(const QList<MLXModel>& models) const;
    // An image model's download through the image service, by its entry of the image catalog.
    void downloadImageModel(const QString& modelId, const std::function<void(const QString&)>& report);
    bool engineHolds(const QString& huggingFaceId) const;

    QString m_searchText;
    std::optional<MLXModel::ModelCategory> m_selectedCategory;
    QString m_currentModelId;
    bool m_isModelLoading = false;
};
