#include "translationchoice.h"

#include <QTest>
#include <QTranslator>

class TestTranslationChoice : public QObject
{
    Q_OBJECT

private slots:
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
