// The hashing stage: one digest over blocks in the order they were handed in,
// each block's buffer given back after its bytes went in, and a producer that
// runs ahead only as far as the stage has room.
#include "acceleratedcryptographichash.h"
#include "blockhasher.h"

#include <QCryptographicHash>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

QByteArray pattern(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + seed * 13) ^ (i >> 9));
    return bytes;
}

// A gate the stage's thread can be held at.
class Gate
{
public:
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_cond.wait(lock, [this] { return m_open; });
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_cond.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_open = false;
};

} // namespace

class TestBlockHasher : public QObject
{
    Q_OBJECT

private slots:
    void digestCoversEveryBlockInOrder_data()
    {
        QTest::addColumn<QList<int>>("sizes");
        QTest::newRow("one block") << QList<int>{4 << 20};
        QTest::newRow("many small blocks") << QList<int>(200, 4096);
        QTest::newRow("mixed, with empty blocks") << QList<int>{512, 0, 1 << 20, 3, 0, 65536, 100000};
    }

    // The digest equals that of the blocks end to end, and each block's buffer
    // comes back once, in order, after its bytes were hashed: a buffer scribbled
    // over as soon as it is given back must not change the digest.
    void digestCoversEveryBlockInOrder()
    {
        QFETCH(QList<int>, sizes);
        std::vector<QByteArray> blocks;
        QByteArray whole;
        for (int i = 0; i < sizes.size(); ++i) {
            blocks.push_back(pattern(sizes[i], i));
            whole += blocks.back();
        }

        AcceleratedCryptographicHash digest(QCryptographicHash::Sha256);
        std::vector<int> returned;
        {
            BlockHasher hasher(digest, 3);
            hasher.start();
            for (size_t i = 0; i < blocks.size(); ++i) {
                QByteArray &block = blocks[i];
                hasher.add(block.constData(), size_t(block.size()), [&returned, &block, i] {
                    returned.push_back(int(i));
                    block.fill('\x5A');
                });
            }
            hasher.finish();
        }
        QCOMPARE(digest.result(), QCryptographicHash::hash(whole, QCryptographicHash::Sha256));
        std::vector<int> expected(blocks.size());
        for (size_t i = 0; i < expected.size(); ++i)
            expected[i] = int(i);
        QCOMPARE(returned, expected);
    }

    // While the stage is held, the producer queues up to the capacity without
    // waiting; the next block waits until the stage has taken one.
    void producerRunsAheadByTheCapacity()
    {
        const QByteArray block = pattern(65536, 1);
        AcceleratedCryptographicHash digest(QCryptographicHash::Sha256);
        Gate gate;
        std::atomic<bool> gateOpened{false};
        BlockHasher hasher(digest, 4);
        hasher.start();
        // Block 0 holds the stage after it was hashed.
        std::atomic<bool> held{false};
        hasher.add(block.constData(), size_t(block.size()), [&gate, &held] {
            held = true;
            gate.wait();
        });
        QVERIFY(QTest::qWaitFor([&] { return held.load(); }, 10000));
        for (int i = 0; i < 4; ++i)
            QCOMPARE(hasher.add(block.constData(), size_t(block.size()), {}), qint64(0));
        QVERIFY(!hasher.isHashed());

        std::atomic<bool> fifthQueued{false};
        bool queuedBeforeOpen = false;
        std::thread producer([&] {
            hasher.add(block.constData(), size_t(block.size()), {});
            queuedBeforeOpen = !gateOpened.load();
            fifthQueued = true;
        });
        // Time for a producer that does not wait to show it.
        QTest::qWait(50);
        QVERIFY(!fifthQueued.load());
        gateOpened = true;
        gate.open();
        QVERIFY(QTest::qWaitFor([&] { return fifthQueued.load(); }, 10000));
        producer.join();
        QVERIFY(!queuedBeforeOpen);
        hasher.waitUntilPendingAtMost(0);
        QVERIFY(hasher.isHashed());
        hasher.finish();

        AcceleratedCryptographicHash expected(QCryptographicHash::Sha256);
        for (int i = 0; i < 6; ++i)
            expected.addData(block.constData(), size_t(block.size()));
        QCOMPARE(digest.result(), expected.result());
    }

    // A stage that never ran still gives every buffer back when it is finished,
    // so no producer waits for ever on a slot.
    void finishWithoutStartHashesWhatWasQueued()
    {
        const QByteArray block = pattern(1000, 3);
        AcceleratedCryptographicHash digest(QCryptographicHash::Sha256);
        int returned = 0;
        {
            BlockHasher hasher(digest, 8);
            for (int i = 0; i < 3; ++i)
                hasher.add(block.constData(), size_t(block.size()), [&returned] { ++returned; });
        }
        QCOMPARE(returned, 3);
        QCOMPARE(digest.result(), QCryptographicHash::hash(block + block + block, QCryptographicHash::Sha256));
    }
};

QTEST_GUILESS_MAIN(TestBlockHasher)
#include "tst_blockhasher.moc"
