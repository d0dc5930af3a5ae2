#include "qmlregistration.h"

#include "qmlcppregistrations.h"

#include <QFile>
#include <QRegularExpression>
#include <QUrl>
#include <qqml.h>

namespace tavix {

namespace {

const char kModuleUri[] = "TavixObrel";
const QString kModuleDir = QStringLiteral(":/TavixObrel/");

} // namespace

void registerQmlTypes()
{
    // The module's qmldir is the one list of its types: each of its type lines
    // ("[singleton] Name major.minor file.qml") is registered from the file's
    // resource URL.
    QFile qmldir(kModuleDir + QStringLiteral("qmldir"));
    if (!qmldir.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qWarning("QML module: no qmldir at %s", qPrintable(qmldir.fileName()));
        return;
    }
    static const QRegularExpression typeLine(
        QStringLiteral("^(singleton\\s+)?(\\w+)\\s+(\\d+)\\.(\\d+)\\s+(\\S+\\.qml)$"));
    while (!qmldir.atEnd()) {
        const QString line = QString::fromUtf8(qmldir.readLine()).trimmed();
        const QRegularExpressionMatch type = typeLine.match(line);
        if (!type.hasMatch())
            continue;
        const QUrl url(QStringLiteral("qrc") + kModuleDir + type.captured(5));
        const QByteArray name = type.captured(2).toLatin1();
        const int major = type.captured(3).toInt();
        const int minor = type.captured(4).toInt();
        if (type.capturedLength(1) > 0)
            qmlRegisterSingletonType(url, kModuleUri, major, minor, name.constData());
        else
            qmlRegisterType(url, kModuleUri, major, minor, name.constData());
    }

    // The C++ classes that the module declares (DriveListModel, PlatformHelper).
    registerDeclaredQmlTypes();
}

} // namespace tavix
