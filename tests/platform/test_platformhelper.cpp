// PlatformHelper: the validated text scale setting, and the QML singleton.

#include "platformhelper.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Puts the setting into the state a case needs. An invalid QVariant removes the key, so nothing is
// left over from the previous row, while an empty string is a valid QVariant and is stored as
// such. The organisation and application names must be the ones PlatformHelper reads under.
void storeTextScaleFactor(const QVariant &value)
{
    QSettings settings(QStringLiteral("Myrk Robot"), QStringLiteral("Tavix Obrel"));
    if (value.isValid())
        settings.setValue(QStringLiteral("textScaleFactor"), value);
    else
        settings.remove(QStringLiteral("textScaleFactor"));
    // Writes pending changes out before the helper reads.
    settings.sync();
}

} // namespace

// Each case stores a value first and only then creates the helper, directly or through a QML
// engine. The temporary directory is a member so that it outlives all the test functions.
class TestPlatformHelper : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void validatesTextScaleFactor_data();
    void validatesTextScaleFactor();
    void isAQmlSingleton();

private:
    QTemporaryDir m_settingsDir;
};

// Qt Test runs this before the first test. The paths must be set before any QSettings object
// exists, since existing ones are not affected; the user's own settings then stay untouched.
void TestPlatformHelper::initTestCase()
{
    QVERIFY(m_settingsDir.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_settingsDir.path());
}

// The range is 0.5 to 3.0 with both ends included; anything else gives 1.0 rather than the nearest
// bound, so 3.5 becomes 1.0 and not 3.0.
void TestPlatformHelper::validatesTextScaleFactor_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<double>("expected");

    QTest::newRow("in range") << QVariant(QStringLiteral("2.5")) << 2.5;
    QTest::newRow("lower bound") << QVariant(QStringLiteral("0.5")) << 0.5;
    QTest::newRow("upper bound") << QVariant(QStringLiteral("3.0")) << 3.0;
    QTest::newRow("stored as a number") << QVariant(2.0) << 2.0;
    QTest::newRow("above") << QVariant(QStringLiteral("3.5")) << 1.0;
    QTest::newRow("below") << QVariant(QStringLiteral("0.49")) << 1.0;
    QTest::newRow("negative") << QVariant(QStringLiteral("-2")) << 1.0;
    QTest::newRow("not a number") << QVariant(QStringLiteral("big")) << 1.0;
    QTest::newRow("empty") << QVariant(QString()) << 1.0;
    QTest::newRow("absent") << QVariant() << 1.0;
    // Text such as nan can parse as a double, and NaN compares false with both bounds, so a check
    // that only rejects "below" or "above" would let it through.
    QTest::newRow("nan") << QVariant(QStringLiteral("nan")) << 1.0;
    QTest::newRow("NaN") << QVariant(QStringLiteral("NaN")) << 1.0;
    QTest::newRow("inf") << QVariant(QStringLiteral("inf")) << 1.0;
    QTest::newRow("-inf") << QVariant(QStringLiteral("-inf")) << 1.0;
}

void TestPlatformHelper::validatesTextScaleFactor()
{
    QFETCH(QVariant, stored);
    QFETCH(double, expected);
    storeTextScaleFactor(stored);
    const double factor = PlatformHelper().textScaleFactor();
    // Compared exactly, because QCOMPARE is fuzzy for doubles.
    QVERIFY2(factor == expected, qPrintable(QStringLiteral("got %1").arg(factor)));
}

void TestPlatformHelper::isAQmlSingleton()
{
    storeTextScaleFactor(QStringLiteral("1.75"));
    // Registration must come before the component is compiled, or the import below cannot be
    // resolved.
    qmlRegisterTypesAndRevisions<PlatformHelper>("TavixObrel", 1);

    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQml\n"
                      "import TavixObrel 1.0\n"
                      "QtObject {\n"
                      "    property real scale: PlatformHelper.textScaleFactor\n"
                      "    property real dpi: PlatformHelper.fontDpiCorrection\n"
                      "    property bool inverted: PlatformHelper.isScrollInverted(true)\n"
                      "    property bool notInverted: PlatformHelper.isScrollInverted(false)\n"
                      "    property bool sameObject: PlatformHelper === PlatformHelper\n"
                      "    Component.onCompleted: { PlatformHelper.beep(); PlatformHelper.hasNetworkConnectivity() }\n"
                      "}\n",
                      QUrl(QStringLiteral("qrc:/singleton-test.qml")));
    // The caller owns the created object; declared after the engine, it is destroyed before it. On
    // a QML error create() returns null and the component holds the message.
    std::unique_ptr<QObject> object(component.create());
    QVERIFY2(object, qPrintable(component.errorString()));
    QCOMPARE(object->property("scale").toDouble(), 1.75);
    QCOMPARE(object->property("dpi").toDouble(), 1.0);
    QCOMPARE(object->property("inverted").toBool(), true);
    QCOMPARE(object->property("notInverted").toBool(), false);
    // Both mentions of the name in QML must resolve to one instance.
    QVERIFY(object->property("sameObject").toBool());
}

QTEST_MAIN(TestPlatformHelper)
#include "test_platformhelper.moc"
