#pragma once

#include "Core/AI/CustomModelInfo.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

class CustomModelManager;

// The rules of the import sheet: which card the manager's import state shows, what each card
// says, which controls are enabled, and the compatibility warnings. The sheet only draws this.
class CustomModelImportModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString inputText READ inputText WRITE setInputText NOTIFY changed)
    // "warning", "validating", "validated", "downloading", "completed" or "error".
    Q_PROPERTY(QString card READ card NOTIFY changed)
    Q_PROPERTY(bool inputEnabled READ inputEnabled NOTIFY changed)
    Q_PROPERTY(bool validateEnabled READ validateEnabled NOTIFY changed)
    Q_PROPERTY(bool isValidating READ isValidating NOTIFY changed)
    // The validated card.
    Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
    Q_PROPERTY(QString huggingFaceId READ huggingFaceId NOTIFY changed)
    Q_PROPERTY(QString sizeText READ sizeText NOTIFY changed)
    Q_PROPERTY(QString typeLabel READ typeLabel NOTIFY changed)
    Q_PROPERTY(QString typeSymbol READ typeSymbol NOTIFY changed)
    Q_PROPERTY(QStringList warnings READ warnings NOTIFY changed)
    Q_PROPERTY(QString requiredText READ requiredText NOTIFY changed)
    Q_PROPERTY(QString availableText READ availableText NOTIFY changed)
    Q_PROPERTY(bool storageSuffices READ storageSuffices NOTIFY changed)
    // The downloading card.
    Q_PROPERTY(QString modelName READ modelName NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(QString percentText READ percentText NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    // The completed and error cards.
    Q_PROPERTY(QString completedText READ completedText NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)

public:
    explicit CustomModelImportModel(QObject* parent = nullptr);
    // A sheet over another manager (tests).
    explicit CustomModelImportModel(CustomModelManager& manager, QObject* parent = nullptr);

    QString inputText() const { return m_inputText; }
    void setInputText(const QString& text);
    QString card() const;
    bool inputEnabled() const;
    bool validateEnabled() const;
    bool isValidating() const;

    QString displayName() const;
    QString huggingFaceId() const;
    QString sizeText() const;
    QString typeLabel() const;
    QString typeSymbol() const;
    QStringList warnings() const;
    QString requiredText() const;
    QString availableText() const;
    bool storageSuffices() const;

    QString modelName() const;
    double progress() const;
    QString percentText() const;
    QString statusText() const;
    QString completedText() const;
    QString errorText() const;

    // Validates the text as typed; an empty text does nothing.
    Q_INVOKABLE void validateInput();
    // The validated card's "Import Model".
    Q_INVOKABLE void startImport();
    // The downloading card's "Cancel": stops the import.
    Q_INVOKABLE void cancelImport();
    // The error card's "Try Again": back to the warning card, the input kept.
    Q_INVOKABLE void tryAgain();
    // The toolbar's "Cancel": back to idle and close; a running import goes on.
    Q_INVOKABLE void cancel();
    // The completed card's "Done".
    Q_INVOKABLE void done();
    // However the sheet was closed.
    Q_INVOKABLE void sheetClosed();
    Q_INVOKABLE void openBrowseLink();

    // Sizes as the sheet shows them: 2^30 bytes a "GB" ("%.1f GB"), below that 2^20 bytes an "MB".
    static QString formatSize(qint64 bytes);
    // A progress as a whole percentage, truncated.
    static QString percentOf(double progress);
    // The warnings in rule order for a model on a machine of `memoryBytes`.
    static QStringList compatibilityWarnings(const CustomModelInfo& info, quint64 memoryBytes);

signals:
    void changed();
    // The sheet should close.
    void closeRequested();
    // The text field gives up the keyboard focus.
    void inputFocusReleased();

private:
    CustomModelManager& m_manager;
    QString m_inputText;
};
