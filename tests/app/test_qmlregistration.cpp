// The module's registrations follow its qmldir, the one list of its types:
// every type line of the source qmldir is a registered type of the module,
// singletons included, and so are the C++ classes the module declares.

#include <qmlregistration.h>

#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QTest>
#include <qqml.h>

class QmlRegistrationTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void everyQmldirTypeIsRegistered_data();
    void everyQmldirTypeIsRegistered();
    void declaredClassesAreRegistered();
};

void QmlRegistrationTest::initTestCase()
{
    tavix::registerQmlTypes();
}

void QmlRegistrationTest::everyQmldirTypeIsRegistered_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("singleton");
    QFile qmldir(QStringLiteral(TAVIX_SOURCE_ROOT "/qml/TavixObrel/qmldir"));
    QVERIFY(qmldir.open(QIODevice::ReadOnly | QIODevice::Text));
    const QRegularExpression typeLine(QStringLiteral("^(singleton )?(\\w+) 1\\.0 \\S+\\.qml$"));
    int types = 0;
    while (!qmldir.atEnd()) {
        const QString line = QString::fromUtf8(qmldir.readLine()).trimmed();
        const auto match = typeLine.match(line);
        if (!match.hasMatch())
            continue;
        ++types;
        QTest::newRow(qPrintable(match.captured(2))) << match.captured(2) << match.hasCaptured(1);
    }
    QVERIFY(types > 0);
}

void QmlRegistrationTest::everyQmldirTypeIsRegistered()
{
    QFETCH(QString, name);
    QFETCH(bool, singleton);
    QVERIFY2(qmlTypeId("TavixObrel", 1, 0, qPrintable(name)) >= 0, qPrintable(name));

    // A registered composite type resolves to its file in the resources.
    if (singleton)
        return;
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import TavixObrel\nimport QtQml\nQtObject { property Component c: Component { "
                          + name.toUtf8() + " {} } }",
                      QUrl(QStringLiteral("qrc:/probe.qml")));
    QVERIFY2(component.errors().isEmpty(), qPrintable(component.errorString()));
}

void QmlRegistrationTest::declaredClassesAreRegistered()
{
    QVERIFY(qmlTypeId("TavixObrel", 1, 0, "DriveListModel") >= 0);
    QVERIFY(qmlTypeId("TavixObrel", 1, 0, "PlatformHelper") >= 0);
}

QTEST_MAIN(QmlRegistrationTest)

#include "test_qmlregistration.moc"
