/*
 * Checks a SHA-256 class against published digests, the sha256sum tool and its own repeated use.
 * Tests with a _data slot run once per row of their table, and the others run once. Each test
 * builds its own hash object, so no state passes between them and their order doesn't matter.
 * Within a test the order of calls is the point: addData() feeds the stream, result() finishes it,
 * reset() starts afresh, and resultWith() has to leave the running state untouched.
 */
#include "acceleratedcryptographichash.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTest>

#include <sys/mman.h>

#include <stdexcept>

class TestAcceleratedCryptographicHash : public QObject
{
    Q_OBJECT

private slots:
    void knownVectors_data();
    void knownVectors();
    void chunkedInputMatchesSha256sum_data();
    void chunkedInputMatchesSha256sum();
    void resultIsStableAndFinal();
    void resetStartsNewDigest();
    void resultWithExtendsACopy();
    void unsupportedAlgorithmThrows_data();
    void unsupportedAlgorithmThrows();
    void blockAbove4GiBIsHashedWhole();
};

// Hashes the whole input in a single addData() call, so the known vectors cover the unsplit path;
// splitting is covered by the chunked test.
static QByteArray hexDigest(const QByteArray &input)
{
    AcceleratedCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(input.constData(), size_t(input.size()));
    return hash.result().toHex();
}

void TestAcceleratedCryptographicHash::knownVectors_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("digest");

    QTest::newRow("empty") << QByteArray()
                           << QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    QTest::newRow("abc") << QByteArray("abc")
                         << QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes of message plus the 0x80 marker and the 8-byte length make 65, one more than a
    // block holds, so the padding spills into a second block.
    QTest::newRow("two blocks") << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                                << QByteArray("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // 1000000 is 15625 * 64, so the data ends exactly on a block boundary and the padding fills a
    // block of its own.
    QTest::newRow("million a") << QByteArray(1000000, 'a')
                               << QByteArray("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

void TestAcceleratedCryptographicHash::knownVectors()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, digest);

    QCOMPARE(hexDigest(input), digest);
}

void TestAcceleratedCryptographicHash::chunkedInputMatchesSha256sum_data()
{
    QTest::addColumn<int>("chunkSize");

    // Sizes around the 64-byte compression block and the page, and one odd large one.
    QTest::newRow("1") << 1;
    // One byte less or more than a block keeps shifting the block boundary within the chunks, so
    // bytes left over from one call must be joined with those of the next.
    QTest::newRow("63") << 63;
    QTest::newRow("64") << 64;
    QTest::newRow("65") << 65;
    QTest::newRow("4096") << 4096;
    // Splits the data into two full chunks and a last one of 1 MiB + 3 bytes.
    QTest::newRow("1 MiB + 7") << (1 << 20) + 7;
}

void TestAcceleratedCryptographicHash::chunkedInputMatchesSha256sum()
{
    QFETCH(int, chunkSize);

    if (QStandardPaths::findExecutable(QStringLiteral("sha256sum")).isEmpty()) {
        QSKIP("sha256sum is not installed");
    }

    // The 17 extra bytes leave the last block partly filled. The uninitialized bytes are all set
    // by the loop below.
    QByteArray data(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    // The fixed seed yields the same bytes on every run, so a failure can be repeated.
    QRandomGenerator generator(4711);
    for (char &byte : data) {
        byte = char(generator.bounded(256));
    }

    QTemporaryFile file;
    QVERIFY(file.open());
    QCOMPARE(file.write(data), qint64(data.size()));
    // Closing flushes the buffered bytes before the other process reads them; the file itself
    // stays until the object is destroyed.
    file.close();

    QProcess sha256sum;
    sha256sum.start(QStringLiteral("sha256sum"), {file.fileName()});
    QVERIFY(sha256sum.waitForFinished());
    QCOMPARE(sha256sum.exitCode(), 0);
    // The tool prints 64 hex digits followed by the file name, which is cut off here.
    const QByteArray expected = sha256sum.readAllStandardOutput().left(64);

    AcceleratedCryptographicHash hash(QCryptographicHash::Sha256);
    for (qsizetype offset = 0; offset < data.size(); offset += chunkSize) {
        // The last chunk is cut to what remains: with 4096, 768 full chunks are followed by one of
        // 17 bytes.
        hash.addData(data.constData() + offset, size_t(qMin<qsizetype>(chunkSize, data.size() - offset)));
    }
    QCOMPARE(hash.result().toHex(), expected);
}

void TestAcceleratedCryptographicHash::resultIsStableAndFinal()
{
    AcceleratedCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData("abc", 3);
    const QByteArray first = hash.result();
    QCOMPARE(first.size(), 32);

    // Data after result() must not leak into the digest the caller already has.
    hash.addData("more", 4);
    QCOMPARE(hash.result(), first);
    QCOMPARE(first.toHex(), QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

void TestAcceleratedCryptographicHash::resetStartsNewDigest()
{
    AcceleratedCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData("something else", 14);
    QCOMPARE(hash.result().size(), 32);

    hash.reset();
    hash.addData("abc", 3);
    QCOMPARE(hash.result().toHex(), QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

    // A reset without a finished digest also drops what was added before it.
    hash.reset();
    hash.addData("x", 1);
    hash.reset();
    // Nothing was added since the reset, so this is the digest of empty input.
    QCOMPARE(hash.result().toHex(), QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

// The digest of a longer stream from the state of a shorter one, while the
// shorter one's digest stays what it was.
void TestAcceleratedCryptographicHash::resultWithExtendsACopy()
{
    AcceleratedCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData("a", 1);
    // The later single-byte calls still reach the digest of "abc", which shows that "bc" was not
    // kept in the running state.
    QCOMPARE(hash.resultWith("bc", 2).toHex(), QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    hash.addData("b", 1);
    hash.addData("c", 1);
    // A null pointer with length 0 adds nothing and gives the digest so far without finishing the
    // stream.
    QCOMPARE(hash.resultWith(nullptr, 0).toHex(), QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    QCOMPARE(hash.result().toHex(), QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // Once result() has finished the digest there is no state left to extend, and the answer is an
    // empty array.
    QVERIFY(hash.resultWith("x", 1).isEmpty());
}

void TestAcceleratedCryptographicHash::unsupportedAlgorithmThrows_data()
{
    QTest::addColumn<QCryptographicHash::Algorithm>("algorithm");

    QTest::newRow("md5") << QCryptographicHash::Md5;
    QTest::newRow("sha1") << QCryptographicHash::Sha1;
    QTest::newRow("sha224") << QCryptographicHash::Sha224;
    QTest::newRow("sha512") << QCryptographicHash::Sha512;
    QTest::newRow("sha3-256") << QCryptographicHash::Sha3_256;
}

void TestAcceleratedCryptographicHash::unsupportedAlgorithmThrows()
{
    QFETCH(QCryptographicHash::Algorithm, algorithm);

    try {
        AcceleratedCryptographicHash hash(algorithm);
        // Reached only if the constructor did not throw.
        QFAIL("construction succeeded");
    } catch (const std::runtime_error &error) {
        QCOMPARE(QByteArray(error.what()), QByteArray("Only sha256 implemented"));
    }
}

void TestAcceleratedCryptographicHash::blockAbove4GiBIsHashedWhole()
{
    // 4 GiB + 64 zero bytes in one call: a length cut to 32 bits would hash 64 bytes.
    // Untouched anonymous pages read as the shared zero page, so this costs no memory.
    const size_t length = (size_t(1) << 32) + 64;
    void *zeros = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (zeros == MAP_FAILED) {
        QSKIP("cannot reserve 4 GiB of address space");
    }

    AcceleratedCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(static_cast<const char *>(zeros), length);
    const QByteArray digest = hash.result().toHex();
    // Unmapped before the comparison, because a failing QCOMPARE leaves the function early and
    // would keep the mapping.
    munmap(zeros, length);

    // head -c 4294967360 /dev/zero | sha256sum
    QCOMPARE(digest, QByteArray("1dcc895fdabb69b610bc33cdfa834084069fef4375fcf60bf0715c6742513f5c"));
}

QTEST_GUILESS_MAIN(TestAcceleratedCryptographicHash)
#include "tst_acceleratedcryptographichash.moc"
