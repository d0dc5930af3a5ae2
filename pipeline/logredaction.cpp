#include "logredaction.h"

#include <QUrl>

QString redactUrlForLog(const QString &url)
{
    const QUrl parsed(url);
    if (!parsed.isValid())
        return url.left(url.indexOf(QLatin1Char('?')));
    return parsed.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

QByteArray redactUrlForLog(const QByteArray &url)
{
    return redactUrlForLog(QString::fromUtf8(url)).toUtf8();
}
