/*
 * Logs the writer calls QML makes as lines of text in m_calls and lets a test script the answers
 * and property values. The write operations start no work: state and progress move only through
 * simulate(). Refusals armed in the driver subclass are consumed by the next matching call, so
 * each affects one attempt.
 */
#include "taviximagewriter.h"

#include <QDir>

#include <functional>
#include <utility>

namespace {

// An absent key or an equal value returns early without a signal. The field is stored before
// notify() runs, so handlers read the new value.
template<typename T>
void assign(const QVariantMap &values, const char *key, T &field, const std::function<void()> &notify)
{
    const auto it = values.constFind(QString::fromLatin1(key));
    if (it == values.cend() || it->value<T>() == field)
        return;
    field = it->value<T>();
    notify();
}

} // namespace

namespace tavix::standin {

TavixImageWriter::TavixImageWriter(QObject *parent)
    : QObject(parent)
{
}

void TavixImageWriter::setSrc(const QString &url, qint64 downloadSize, qint64 extractSize, const QString &sha256)
{
    m_calls << QStringLiteral("setSrc %1 %2 %3 %4").arg(url).arg(downloadSize).arg(extractSize).arg(sha256);
}

void TavixImageWriter::setDst(const QString &device, qint64 deviceSize)
{
    m_calls << QStringLiteral("setDst %1 %2").arg(device).arg(deviceSize);
}

bool TavixImageWriter::setDst(const QString &device, qint64 deviceSize, int driveId)
{
    m_calls << QStringLiteral("setDst %1 %2 drive %3").arg(device).arg(deviceSize).arg(driveId);
    // The exchange disarms the refusal as it is read: after refuseNextDestination() the first call
    // gives false, the next true. The two-argument overload leaves it armed.
    return !std::exchange(m_dstRefused, false);
}

void TavixImageWriter::startWrite()
{
    m_calls << QStringLiteral("startWrite");
    // An empty reason means no refusal. The reason is cleared before the signal goes out, so a
    // handler that calls startWrite() again is not refused a second time.
    if (!m_refusal.isEmpty())
        Q_EMIT writeFailed(std::exchange(m_refusal, QString()));
}

void TavixImageWriter::cancelWrite()
{
    m_calls << QStringLiteral("cancelWrite");
}

void TavixImageWriter::setCustomization(const QVariantMap &settings)
{
    // Only the setting names are logged, in the map's sorted key order: wifi and hostname give
    // "setCustomization hostname,wifi".
    m_calls << QStringLiteral("setCustomization %1").arg(settings.keys().join(QLatin1Char(',')));
}

void TavixImageWriter::formatDevice(const QString &device, const QString &fsType)
{
    m_calls << QStringLiteral("formatDevice %1 %2").arg(device, fsType);
}

bool TavixImageWriter::busy() const
{
    // Any state outside these four counts as busy, so "writing" gives true, and so does a misspelt
    // name.
    static const QStringList resting = {QStringLiteral("idle"), QStringLiteral("succeeded"), QStringLiteral("failed"),
                                        QStringLiteral("cancelled")};
    return !resting.contains(m_state);
}

QString TavixImageWriter::cacheDir() const
{
    return QDir::tempPath() + QStringLiteral("/TavixObrel");
}

void TavixImageWriterDriver::simulate(const QVariantMap &values)
{
    // State is applied first: with {"state": "writing", "writeProgress": 0.4}, a stateChanged()
    // handler still reads the previous writeProgress.
    assign(values, "state", m_state, [this] {
        Q_EMIT stateChanged();
        Q_EMIT busyChanged();
    });
    assign(values, "statusText", m_statusText, [this] { Q_EMIT statusTextChanged(); });
    assign(values, "readingFromCache", m_readingFromCache, [this] { Q_EMIT readingFromCacheChanged(); });
    assign(values, "downloadProgress", m_downloadProgress, [this] { Q_EMIT downloadProgressChanged(); });
    assign(values, "writeProgress", m_writeProgress, [this] { Q_EMIT writeProgressChanged(); });
    assign(values, "verifyProgress", m_verifyProgress, [this] { Q_EMIT verifyProgressChanged(); });
    assign(values, "downloadSpeed", m_downloadSpeed, [this] { Q_EMIT downloadSpeedChanged(); });
    assign(values, "writeSpeed", m_writeSpeed, [this] { Q_EMIT writeSpeedChanged(); });
}

} // namespace tavix::standin
