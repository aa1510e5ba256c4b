/*
 * Gives QML the texts and states of the model import sheet, mostly read from the manager at each
 * call, and passes the user's actions back to it. A usual run goes from validateInput to
 * startImport and ends with done; the manager's signals are relayed as one changed signal, after
 * which bindings read the state again. Values that need model info fall back to empty, zero or
 * unknown when the state has none. Sizes, percentages and warnings come from helpers that take all
 * they need as arguments.
 */
#include "CustomModelImportModel.h"

#include "HubLinks.h"

#include "Core/AI/CustomModelManager.h"
#include "PhysicalMemory.h"

namespace {

using Kind = CustomModelImportState::Kind;
// Sizes are divided by 1024-based units although their labels read GB and MB.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

} // namespace

CustomModelImportModel::CustomModelImportModel(QObject* parent)
    : CustomModelImportModel(CustomModelManager::shared(), parent)
{
}

// The manager is held by reference and must outlive this object.
CustomModelImportModel::CustomModelImportModel(CustomModelManager& manager, QObject* parent)
    : QObject(parent), m_manager(manager)
{
    connect(&m_manager, &CustomModelManager::importStateChanged, this, &CustomModelImportModel::changed);
    connect(&m_manager, &CustomModelManager::customModelsChanged, this, &CustomModelImportModel::changed);
}

void CustomModelImportModel::setInputText(const QString& text)
{
    if (text == m_inputText)
        return;
    m_inputText = text;
    emit changed();
}

QString CustomModelImportModel::card() const
{
    // The idle state has a card of its own, the warning; a failed import's card is named error,
    // not failed.
    switch (m_manager.importState().kind) {
    case Kind::idle:
        return QStringLiteral("warning");
    case Kind::validating:
        return QStringLiteral("validating");
    case Kind::validated:
        return QStringLiteral("validated");
    case Kind::downloading:
        return QStringLiteral("downloading");
    case Kind::completed:
        return QStringLiteral("completed");
    case Kind::failed:
        return QStringLiteral("error");
    }
    return {};
}

bool CustomModelImportModel::inputEnabled() const
{
    const Kind kind = m_manager.importState().kind;
    return kind != Kind::validating && kind != Kind::downloading;
}

bool CustomModelImportModel::validateEnabled() const
{
    return inputEnabled() && !m_inputText.isEmpty();
}

bool CustomModelImportModel::isValidating() const
{
    return m_manager.importState().kind == Kind::validating;
}

QString CustomModelImportModel::displayName() const
{
    const auto& info = m_manager.importState().info;
    return info ? info->displayName : QString();
}

QString CustomModelImportModel::huggingFaceId() const
{
    const auto& info = m_manager.importState().info;
    return info ? info->huggingFaceId : QString();
}

QString CustomModelImportModel::sizeText() const
{
    const auto& info = m_manager.importState().info;
    return info ? formatSize(info->sizeBytes) : QString();
}

QString CustomModelImportModel::typeLabel() const
{
    const auto& info = m_manager.importState().info;
    // No info is treated like an undetected type, so the label is "Unknown" rather than empty.
    switch (info ? info->detectedType : CustomModel::ModelType::unknown) {
    case CustomModel::ModelType::vlm:
        return QStringLiteral("Vision + Text");
    case CustomModel::ModelType::text:
        return QStringLiteral("Text Only");
    case CustomModel::ModelType::imageGen:
        return QStringLiteral("Image Gen");
    case CustomModel::ModelType::unknown:
        return QStringLiteral("Unknown");
    }
    return {};
}

QString CustomModelImportModel::typeSymbol() const
{
    const auto& info = m_manager.importState().info;
    switch (info ? info->detectedType : CustomModel::ModelType::unknown) {
    case CustomModel::ModelType::vlm:
        return QStringLiteral("eye.circle.fill");
    case CustomModel::ModelType::text:
        return QStringLiteral("text.bubble.fill");
    case CustomModel::ModelType::imageGen:
        return QStringLiteral("photo.fill");
    case CustomModel::ModelType::unknown:
        return QStringLiteral("questionmark.circle.fill");
    }
    return {};
}

QStringList CustomModelImportModel::warnings() const
{
    const auto& info = m_manager.importState().info;
    return info ? compatibilityWarnings(*info, PhysicalMemory::bytes()) : QStringList();
}

QString CustomModelImportModel::requiredText() const
{
    const auto& info = m_manager.importState().info;
    // Without info this reads "Required: 0 MB".
    return QStringLiteral("Required: ") + formatSize(info ? info->sizeBytes : 0);
}

QString CustomModelImportModel::availableText() const
{
    return QStringLiteral("Available: ") + formatSize(m_manager.availableStorageBytes());
}

bool CustomModelImportModel::storageSuffices() const
{
    const auto& info = m_manager.importState().info;
    // Equal sizes suffice, and without info the need is 0.
    return m_manager.availableStorageBytes() >= (info ? info->sizeBytes : 0);
}

QString CustomModelImportModel::modelName() const
{
    return m_manager.importState().modelName;
}

double CustomModelImportModel::progress() const
{
    return m_manager.importState().progress;
}

QString CustomModelImportModel::percentText() const
{
    return percentOf(m_manager.importState().progress);
}

QString CustomModelImportModel::percentOf(double progress)
{
    // Truncated: 0.999 is not yet 100%.
    return QString::number(static_cast<long long>(progress * 100)) + QLatin1Char('%');
}

QString CustomModelImportModel::statusText() const
{
    return m_manager.importState().kind == Kind::downloading ? m_manager.importState().status.displayText()
                                                             : QString();
}

QString CustomModelImportModel::completedText() const
{
    const auto& model = m_manager.importState().model;
    return model ? model->displayName + QStringLiteral(" is ready to use") : QString();
}

QString CustomModelImportModel::errorText() const
{
    const auto& error = m_manager.importState().error;
    return error ? error->errorDescription() : QString();
}

void CustomModelImportModel::validateInput()
{
    // The same conditions as validateEnabled, so a call during a running validation or download
    // does nothing and cannot start a second one.
    if (m_inputText.isEmpty() || !inputEnabled())
        return;
    emit inputFocusReleased();
    m_manager.validateModel(m_inputText);
}

void CustomModelImportModel::startImport()
{
    const auto& info = m_manager.importState().info;
    // Both are checked: the kind keeps a call during a download from starting another import, and
    // info must exist to be dereferenced.
    if (m_manager.importState().kind == Kind::validated && info)
        m_manager.importModel(*info);
}

void CustomModelImportModel::cancelImport()
{
    // The sheet is not asked to close, unlike in cancel.
    m_manager.cancelImport();
}

void CustomModelImportModel::tryAgain()
{
    m_manager.resetImportState();
}

void CustomModelImportModel::cancel()
{
    m_manager.resetImportState();
    emit closeRequested();
}

void CustomModelImportModel::done()
{
    // The import state is left as it is; sheetClosed resets it.
    emit closeRequested();
}

void CustomModelImportModel::sheetClosed()
{
    m_manager.resetImportState();
}

void CustomModelImportModel::openBrowseLink()
{
    HubLinks::open(HubLinks::browseMlxModels());
}

// One decimal from 1 GiB up, whole megabytes below: 3221225472 bytes give "3.0 GB" and 524288000
// give "500 MB". Rounding comes after the choice of unit, so a size just under 1 GiB reads "1024
// MB".
QString CustomModelImportModel::formatSize(qint64 bytes)
{
    const double gib = double(bytes) / kGiB;
    if (gib >= 1)
        return QString::asprintf("%.1f GB", gib);
    return QString::asprintf("%.0f MB", gib * 1024);
}

// Each test stands alone, so several warnings can apply, in this order. With 16 GiB of memory, a
// 12 GiB text model named "org/model-8bit" gets four: above half the memory (8), above 10, not
// from mlx-community, and no 3-bit or 4-bit mark while above 4.
QStringList CustomModelImportModel::compatibilityWarnings(const CustomModelInfo& info, quint64 memoryBytes)
{
    const double memory = double(memoryBytes) / kGiB;
    const double size = double(info.sizeBytes) / kGiB;
    // Lower-cased once, so the prefix and bit tests below ignore case.
    const QString id = info.huggingFaceId.toLower();
    QStringList warnings;
    // Strictly more than half: 8 GiB with 16 GiB of memory gives no warning.
    if (size > 0.5 * memory) {
        warnings.append(
            QString::asprintf("Model size (%.1f GB) exceeds recommended limit for your device (%.0f GB "
                              "RAM). May cause crashes or slow performance.",
                              size, memory));
    }
    if (size > 10) {
        warnings.append(QStringLiteral("Very large model. Requires significant storage and memory. "
                                       "Recommended for Mac with 16GB+ RAM only."));
    }
    if (!id.startsWith(QLatin1String("mlx-community/"))) {
        warnings.append(QStringLiteral(
            "Not from mlx-community. May have compatibility issues or require additional configuration."));
    }
    // Judged by the id's text alone, so an 8-bit model counts as not quantized; the size test
    // below spares models of 4 GiB or less.
    const bool quantized = id.contains(QLatin1String("4bit")) || id.contains(QLatin1String("4-bit")) ||
                           id.contains(QLatin1String("3bit")) || id.contains(QLatin1String("3-bit"));
    if (!quantized && size > 4) {
        warnings.append(QStringLiteral(
            "Model may not be quantized to 4-bit. Consider using a 4-bit version for better performance."));
    }
    // Exactly 12 GiB passes, as does exactly 8 in the image test below.
    if (info.detectedType == CustomModel::ModelType::vlm && memory < 12) {
        warnings.append(
            QStringLiteral("Vision-Language models require more memory. May not run smoothly on devices "
                           "with less than 12GB RAM."));
    }
    if (info.detectedType == CustomModel::ModelType::imageGen && memory < 8)
        warnings.append(QStringLiteral("Image generation requires at least 8GB RAM for basic models."));
    return warnings;
}
