#include "taviximagewriter.h"

#include <QDir>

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

void TavixImageWriter::startWrite()
{
    m_calls << QStringLiteral("startWrite");
}

void TavixImageWriter::cancelWrite()
{
    m_calls << QStringLiteral("cancelWrite");
}

void TavixImageWriter::setCustomization(const QVariantMap &settings)
{
    m_calls << QStringLiteral("setCustomization %1").arg(settings.keys().join(QLatin1Char(',')));
}

void TavixImageWriter::formatDevice(const QString &device, const QString &fsType)
{
    m_calls << QStringLiteral("formatDevice %1 %2").arg(device, fsType);
}

QString TavixImageWriter::cacheDir() const
{
    return QDir::tempPath() + QStringLiteral("/TavixObrel");
}

} // namespace tavix::standin
