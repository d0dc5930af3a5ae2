// The stand-ins that the QML tests publish must show QML what the real
// classes show: the same properties, signals (with their parameter names,
// which signal handlers use) and invokable methods. A class is compared once
// its header is on the include path, that is once its library is linked.

#include "standins/apiclient.h"
#include "standins/cataloguelistmodel.h"
#include "standins/drivelistmodel.h"
#include "standins/taviximagewriter.h"
#include "standins/updatedownloader.h"

#include <QMetaMethod>
#include <QMetaProperty>
#include <QSet>
#include <QTest>

#if __has_include(<taviximagewriter.h>)
#include <taviximagewriter.h>
#define TAVIX_REAL_IMAGE_WRITER &::TavixImageWriter::staticMetaObject
#else
#define TAVIX_REAL_IMAGE_WRITER nullptr
#endif
#if __has_include(<apiclient.h>)
#include <apiclient.h>
#define TAVIX_REAL_API_CLIENT &::ApiClient::staticMetaObject
#else
#define TAVIX_REAL_API_CLIENT nullptr
#endif
#if __has_include(<updatedownloader.h>)
#include <updatedownloader.h>
#define TAVIX_REAL_UPDATE_DOWNLOADER &::UpdateDownloader::staticMetaObject
#else
#define TAVIX_REAL_UPDATE_DOWNLOADER nullptr
#endif
#if __has_include(<devicelistmodel.h>)
#include <devicelistmodel.h>
#define TAVIX_REAL_DEVICE_LIST_MODEL &::DeviceListModel::staticMetaObject
#else
#define TAVIX_REAL_DEVICE_LIST_MODEL nullptr
#endif
#if __has_include(<imagelistmodel.h>)
#include <imagelistmodel.h>
#define TAVIX_REAL_IMAGE_LIST_MODEL &::ImageListModel::staticMetaObject
#else
#define TAVIX_REAL_IMAGE_LIST_MODEL nullptr
#endif
#if __has_include(<firmwarelistmodel.h>)
#include <firmwarelistmodel.h>
#define TAVIX_REAL_FIRMWARE_LIST_MODEL &::FirmwareListModel::staticMetaObject
#else
#define TAVIX_REAL_FIRMWARE_LIST_MODEL nullptr
#endif
#if __has_include(<drivelistmodel.h>)
#include <drivelistmodel.h>
#define TAVIX_REAL_DRIVE_LIST_MODEL &::DriveListModel::staticMetaObject
#else
#define TAVIX_REAL_DRIVE_LIST_MODEL nullptr
#endif

namespace {

// The first Qt class above the given one: members below it are Qt's own.
const QMetaObject *qtBase(const QMetaObject *metaObject)
{
    const QMetaObject *base = metaObject->superClass();
    while (base && !QByteArray(base->className()).startsWith('Q'))
        base = base->superClass();
    return base;
}

QString unqualified(const char *className)
{
    const QString name = QString::fromLatin1(className);
    return name.mid(name.lastIndexOf(QLatin1Char(':')) + 1);
}

struct Face {
    QSet<QString> properties;
    QSet<QString> signalsWithNames;
    QSet<QString> invokables;
    QSet<QString> callables; // invokables and public slots
    QSet<QString> enums;
};

Face faceOf(const QMetaObject *metaObject)
{
    Face face;
    const QMetaObject *base = qtBase(metaObject);
    for (int i = base->propertyCount(); i < metaObject->propertyCount(); ++i) {
        const QMetaProperty property = metaObject->property(i);
        face.properties << QStringLiteral("%1 %2%3%4%5")
                               .arg(QString::fromLatin1(property.typeName()), QString::fromLatin1(property.name()),
                                    property.isWritable() ? QStringLiteral(" writable") : QString(),
                                    property.hasNotifySignal()
                                        ? QStringLiteral(" notify ") + QString::fromLatin1(property.notifySignal().name())
                                        : QString(),
                                    property.isConstant() ? QStringLiteral(" constant") : QString());
    }
    for (int i = base->methodCount(); i < metaObject->methodCount(); ++i) {
        const QMetaMethod method = metaObject->method(i);
        if (method.access() != QMetaMethod::Public)
            continue;
        const QString signature = QString::fromLatin1(method.typeName()) + QLatin1Char(' ')
            + QString::fromLatin1(method.methodSignature());
        switch (method.methodType()) {
        case QMetaMethod::Signal:
            face.signalsWithNames << signature + QLatin1Char(' ') + QString::fromLatin1(method.parameterNames().join(','));
            break;
        case QMetaMethod::Method:
            face.invokables << signature;
            face.callables << signature;
            break;
        case QMetaMethod::Slot:
            face.callables << signature;
            break;
        case QMetaMethod::Constructor:
            break;
        }
    }
    for (int i = base->enumeratorCount(); i < metaObject->enumeratorCount(); ++i) {
        const QMetaEnum enumerator = metaObject->enumerator(i);
        QStringList keys;
        for (int k = 0; k < enumerator.keyCount(); ++k)
            keys << QStringLiteral("%1=%2").arg(QString::fromLatin1(enumerator.key(k))).arg(enumerator.value(k));
        face.enums << QString::fromLatin1(enumerator.name()) + QLatin1Char(' ') + keys.join(QLatin1Char(','));
    }
    return face;
}

void differences(QStringList &out, const QString &what, const QSet<QString> &standIn, const QSet<QString> &real)
{
    for (const QString &member : standIn - real)
        out << QStringLiteral("only the stand-in has %1 %2").arg(what, member);
    for (const QString &member : real - standIn)
        out << QStringLiteral("only the real class has %1 %2").arg(what, member);
}

} // namespace

class StandInTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void matchesTheRealClass_data();
    void matchesTheRealClass();
};

void StandInTest::matchesTheRealClass_data()
{
    QTest::addColumn<const QMetaObject *>("standIn");
    QTest::addColumn<const QMetaObject *>("real");
    QTest::addColumn<QString>("header");
    const struct {
        const QMetaObject *standIn;
        const QMetaObject *real;
        const char *header;
    } classes[] = {
        {&tavix::standin::TavixImageWriter::staticMetaObject, TAVIX_REAL_IMAGE_WRITER, "taviximagewriter.h"},
        {&tavix::standin::ApiClient::staticMetaObject, TAVIX_REAL_API_CLIENT, "apiclient.h"},
        {&tavix::standin::UpdateDownloader::staticMetaObject, TAVIX_REAL_UPDATE_DOWNLOADER, "updatedownloader.h"},
        {&tavix::standin::DeviceListModel::staticMetaObject, TAVIX_REAL_DEVICE_LIST_MODEL, "devicelistmodel.h"},
        {&tavix::standin::ImageListModel::staticMetaObject, TAVIX_REAL_IMAGE_LIST_MODEL, "imagelistmodel.h"},
        {&tavix::standin::FirmwareListModel::staticMetaObject, TAVIX_REAL_FIRMWARE_LIST_MODEL, "firmwarelistmodel.h"},
        {&tavix::standin::DriveListModel::staticMetaObject, TAVIX_REAL_DRIVE_LIST_MODEL, "drivelistmodel.h"},
    };
    for (const auto &entry : classes) {
        QTest::newRow(qPrintable(unqualified(entry.standIn->className())))
            << entry.standIn << entry.real << QString::fromLatin1(entry.header);
    }
}

void StandInTest::matchesTheRealClass()
{
    QFETCH(const QMetaObject *, standIn);
    QFETCH(const QMetaObject *, real);
    QFETCH(QString, header);
    if (!real)
        QSKIP(qPrintable(QStringLiteral("the real class is not linked yet (no %1 on the include path)").arg(header)));

    QCOMPARE(unqualified(real->className()), unqualified(standIn->className()));
    QCOMPARE(QString::fromLatin1(qtBase(real)->className()), QString::fromLatin1(qtBase(standIn)->className()));
    const Face standInFace = faceOf(standIn);
    const Face realFace = faceOf(real);
    QStringList out;
    differences(out, QStringLiteral("property"), standInFace.properties, realFace.properties);
    differences(out, QStringLiteral("signal"), standInFace.signalsWithNames, realFace.signalsWithNames);
    differences(out, QStringLiteral("enum"), standInFace.enums, realFace.enums);
    // A real slot may stand for an invokable of the stand-in; every invokable
    // of the real class must be there.
    differences(out, QStringLiteral("invokable"), standInFace.invokables & realFace.invokables, realFace.invokables);
    for (const QString &member : standInFace.callables - realFace.callables)
        out << QStringLiteral("only the stand-in has method %1").arg(member);
    QVERIFY2(out.isEmpty(), qPrintable(out.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(StandInTest)

#include "tst_standins.moc"
