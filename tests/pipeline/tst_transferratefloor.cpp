// The minimum average rate over a sliding window, fed as a transfer feeds it:
// the bytes received so far at moments a second or so apart.
#include "transferratefloor.h"

#include <QTest>

class TestTransferRateFloor : public QObject
{
    Q_OBJECT

private slots:
    // A floor of 1000 bytes/s over a 10 s window; `rates` are the bytes that arrive in
    // each second of the transfer (-1: the transfer is held up and reports nothing),
    // `restartAt` the second at which the measure starts anew (-1: never),
    // `fallsShortAt` the first second that ends below the floor (-1: none).
    void keepsUp_data()
    {
        QTest::addColumn<QList<int>>("rates");
        QTest::addColumn<int>("restartAt");
        QTest::addColumn<int>("fallsShortAt");

        const auto repeated = [](int rate, int seconds) { return QList<int>(seconds, rate); };
        QTest::newRow("steady at the floor") << repeated(1000, 30) << -1 << -1;
        QTest::newRow("a trickle after a fast start") << QList<int>{500000} + repeated(100, 30) << -1 << 11;
        QTest::newRow("a trickle from the start, judged after a window") << repeated(100, 30) << -1 << 10;
        QTest::newRow("a silent minute within a fast transfer")
            << repeated(50000, 5) + repeated(0, 9) + repeated(50000, 5) << -1 << -1;
        QTest::newRow("silent for longer than the window") << repeated(50000, 5) + repeated(0, 20) << -1 << 15;
        QTest::newRow("a hold-up forgiven by a restart") << repeated(2000, 3) + repeated(-1, 20) + repeated(2000, 15)
                                                         << 23 << -1;
        QTest::newRow("a hold-up without a restart") << repeated(2000, 3) + repeated(-1, 20) + repeated(2000, 15) << -1
                                                     << 24;
    }

    void keepsUp()
    {
        QFETCH(QList<int>, rates);
        QFETCH(int, restartAt);
        QFETCH(int, fallsShortAt);
        TransferRateFloor floor(1000, 10000);
        qint64 bytes = 0;
        int shortAt = -1;
        for (int second = 0; second < rates.size() && shortAt < 0; ++second) {
            const qint64 now = qint64(second + 1) * 1000;
            if (second == restartAt)
                floor.restart(now - 1000, bytes);
            if (rates.at(second) < 0)
                continue;
            bytes += rates.at(second);
            if (!floor.keepsUp(now, bytes))
                shortAt = second + 1;
        }
        QCOMPARE(shortAt, fallsShortAt);
    }

    void noFloorNeverEnds()
    {
        TransferRateFloor floor(0, 1000);
        QVERIFY(floor.keepsUp(3600 * 1000, 0));
    }
};

QTEST_GUILESS_MAIN(TestTransferRateFloor)
#include "tst_transferratefloor.moc"
