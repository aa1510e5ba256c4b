/*
 * Decides from plain facts which of the no-model card, download overlay and loading pill show, and
 * turns one download's progress into texts. Progress::start() resets the samples,
 * calculateDownloadRate() then measures the speed between accepted samples, and rateText() shows
 * the last result.
 */
#include "DefaultModelDownload.h"

#include <algorithm>
#include <cmath>

namespace DefaultModelDownload {

namespace {

// Progress from outside, kept to 0..1 so no text runs wild.
double fraction(double p)
{
    // The finite test comes first because std::clamp would let NaN through; NaN and both
    // infinities become 0.
    return std::isfinite(p) ? std::clamp(p, 0.0, 1.0) : 0.0;
}

} // namespace

bool shouldShowNoModelPrompt(const NoModelFacts& f)
{
    return !f.hasDownloadedChatModels && !f.hasImportedTextOrVisionModel && !f.hasDownloadedImageModels &&
           !f.isDownloadingModel && !f.isModelLoading && !f.catalogDownloadRunning;
}

bool showsDownloadOverlay(bool isDownloadingModel, double progress)
{
    return isDownloadingModel && fraction(progress) < 0.99;
}

bool showsLoadingPill(bool isModelLoading, bool isDownloadingModel, bool isModelLoaded)
{
    return isModelLoading && !isDownloadingModel && !isModelLoaded;
}

QString loadingPillText(const QString& currentModelName)
{
    return QStringLiteral("Loading ") + currentModelName + QStringLiteral("...");
}

Progress::Progress(QDateTime createdAt) : m_lastProgressTime(std::move(createdAt)) {}

void Progress::start(const QString& modelName, double sizeGB, const QDateTime& now)
{
    m_modelName = modelName;
    m_sizeGB = std::isfinite(sizeGB) && sizeGB > 0 ? sizeGB : 1.0;
    m_lastProgress = 0;
    m_lastProgressTime = now;
    m_downloadRate = 0;
}

void Progress::calculateDownloadRate(double newProgress, const QDateTime& now)
{
    const double elapsed = double(m_lastProgressTime.msecsTo(now)) / 1000.0;
    // A sample that comes too soon, or from a clock set back, changes nothing, so the next
    // accepted one covers the whole gap.
    if (!(elapsed > 0.5))
        return;
    const double n = fraction(newProgress);
    // With 4 GB, going from 0.10 to 0.15 in 2 s gives 0.05 * 4 * 1024 / 2 = 102.4 MB/s. Falling
    // progress gives a negative rate, which rateText() hides.
    m_downloadRate = (n - m_lastProgress) * m_sizeGB * 1024.0 / elapsed;
    m_lastProgress = n;
    m_lastProgressTime = now;
}

QString Progress::title() const
{
    return QStringLiteral("Downloading ") + m_modelName + QStringLiteral("...");
}

QString Progress::sizeText(double progress) const
{
    const double total = m_sizeGB * 1024.0;
    return QString::asprintf("%.0f / %.0f MB", fraction(progress) * total, total);
}

QString Progress::rateText() const
{
    return m_downloadRate > 0 ? QString::asprintf("%.1f MB/s", m_downloadRate) : QString();
}

QString Progress::percentText(double progress) const
{
    return QString::number(int(fraction(progress) * 100.0)) + u'%';
}

} // namespace DefaultModelDownload
