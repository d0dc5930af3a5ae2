#include "logredaction.h"

#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <array>

namespace {

// Headers whose values are session tokens, passwords or authentication challenges.
constexpr std::array kCredentialHeaders{"set-cookie", "cookie", "authorization", "proxy-authorization",
                                        "www-authenticate", "proxy-authenticate"};

// Headers whose whole value is a URL, possibly relative (a relative Location still
// carries the signature in its query).
constexpr std::array kUrlHeaders{"location", "content-location"};

template<typename Names>
bool isOneOf(const QByteArray &name, const Names &names)
{
    return std::any_of(names.begin(), names.end(),
                       [&name](const char *candidate) { return name.compare(candidate, Qt::CaseInsensitive) == 0; });
}

QByteArray redactUrlsInText(const QByteArray &text)
{
    static const QRegularExpression absoluteUrl(QStringLiteral(R"([A-Za-z][A-Za-z0-9+.\-]*://[^\s"'<>]+)"));
    const QString input = QString::fromUtf8(text);
    QString output;
    qsizetype copied = 0;
    for (const QRegularExpressionMatch &match : absoluteUrl.globalMatch(input)) {
        output += QStringView(input).mid(copied, match.capturedStart() - copied);
        output += redactUrlForLog(match.captured());
        copied = match.capturedEnd();
    }
    if (copied == 0)
        return text;
    output += QStringView(input).mid(copied);
    return output.toUtf8();
}

} // namespace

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

QByteArray redactHeaderLineForLog(const QByteArray &line)
{
    const qsizetype colon = line.indexOf(':');
    // A status line, or no header at all: only URLs inside it need hiding.
    if (colon <= 0 || line.left(colon).contains(' '))
        return redactUrlsInText(line);
    const QByteArray name = line.left(colon).trimmed();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (isOneOf(name, kCredentialHeaders))
        return name + ": <redacted>";
    if (isOneOf(name, kUrlHeaders))
        return name + ": " + redactUrlForLog(value);
    return redactUrlsInText(line);
}
