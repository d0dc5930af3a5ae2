#pragma once

#include <QByteArray>
#include <QString>

// A URL as it may appear in the log: no user info, query or fragment, which
// carry passwords and download signatures.
QString redactUrlForLog(const QString &url);
QByteArray redactUrlForLog(const QByteArray &url);

// An HTTP header line as it may appear in the log: cookie and authorisation
// values are replaced by "<redacted>", and URLs lose what redactUrlForLog drops.
QByteArray redactHeaderLineForLog(const QByteArray &line);
