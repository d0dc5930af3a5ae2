/*
 * Data-driven checks of how the interface language is chosen from the command line and the
 * system's name, and of which names then load a translation. Qt Test runs each "_data" slot first,
 * then the slot of the same name once per row, so the column names and types must match the QFETCH
 * lines.
 */
#include "translationchoice.h"

#include <QTest>
#include <QTranslator>

class TestTranslationChoice : public QObject
{
    Q_OBJECT

private slots:
    void target_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("system");
        QTest::addColumn<QString>("expected");

        QTest::newRow("no arguments") << QStringList{"app"} << "zh_CN" << "zh_CN";
        QTest::newRow("--lang=") << QStringList{"app", "--lang=en_US"} << "zh_CN" << "en_US";
        QTest::newRow("--lang value") << QStringList{"app", "--lang", "zh_CN"} << "en_US" << "zh_CN";
        // The argument after "--lang" is its value even when it looks like an option, so the
        // result is the literal "--lang=en_US", not "en_US".
        QTest::newRow("value not rescanned") << QStringList{"app", "--lang", "--lang=en_US"} << "zh_CN"
                                             << "--lang=en_US";
        QTest::newRow("--lang last") << QStringList{"app", "--lang"} << "zh_CN" << "zh_CN";
        // The system name differs from both options, so falling back to it would fail here too.
        QTest::newRow("last wins") << QStringList{"app", "--lang=en_US", "--lang=zh_CN"} << "de_DE" << "zh_CN";
        QTest::newRow("case-sensitive") << QStringList{"app", "--LANG=en_US"} << "zh_CN" << "zh_CN";
        // An explicit empty value replaces the system name, unlike a trailing "--lang" without
        // one.
        QTest::newRow("empty value") << QStringList{"app", "--lang="} << "zh_CN" << "";
        QTest::newRow("program name not scanned") << QStringList{"--lang=en_US"} << "zh_CN" << "zh_CN";
        QTest::newRow("other options ignored") << QStringList{"app", "--help", "--log", "-x", "--lang", "en_US"}
                                               << "zh_CN" << "en_US";
    }

    void target()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, system);
        QFETCH(QString, expected);
        QCOMPARE(tavix::chooseTranslationTarget(arguments, system), expected);
    }

    void load_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("loaded");
        QTest::newRow("zh_CN") << "zh_CN" << true;
        QTest::newRow("en_US") << "en_US" << true;
        // The translator's own fallback shortens at the last "_": "en" has no catalogue.
        QTest::newRow("en") << "en" << false;
        QTest::newRow("de_DE") << "de_DE" << false;
        QTest::newRow("empty") << "" << false;
    }

    void load()
    {
        QFETCH(QString, target);
        QFETCH(bool, loaded);
        // Made anew for each row, so no catalogue carries over from an earlier one.
        QTranslator translator;
        QCOMPARE(tavix::loadTranslation(translator, target, QStringLiteral("C")), loaded);
    }
};

QTEST_GUILESS_MAIN(TestTranslationChoice)
#include "test_translationchoice.moc"
