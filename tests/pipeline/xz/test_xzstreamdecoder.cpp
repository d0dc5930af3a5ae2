/*
 * Runs an xz decoder over images made with the xz command and compares the result with the bytes
 * that went in. initTestCase compresses generated content into m_fixtures, and nearly all later
 * tests look their images up there by name. decodeAll plays the caller of the decoder: it lends
 * input in chunks, collects output until a final state and returns a DecodeRun for the tests to
 * judge. The failure tests cut, damage or patch a fixture first, at offsets that layoutOf reads
 * from the stream's footer. The last test drives the decoder by hand, because it destroys it
 * halfway.
 */
#include "xz_dictionary.h"
#include "xzstreamdecoder.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <cstring>
#include <memory>

using olvn_obrel::XzStreamDecoder;
using tavix::testing::withDictionaryCode;
using Status = XzStreamDecoder::Status;
using Check = XzStreamDecoder::IntegrityCheck;

// QTest keeps the values of a data column as meta types, so an enum used in addColumn and QFETCH
// has to be declared, and outside any namespace.
Q_DECLARE_METATYPE(XzStreamDecoder::Status)
Q_DECLARE_METATYPE(XzStreamDecoder::IntegrityCheck)
Q_DECLARE_METATYPE(XzStreamDecoder::Sniff)

namespace {

// The type matters in the data tables: QTest checks that a streamed value has exactly the type of
// its column. 64 * KiB is a qsizetype and fits, while a bare 3 needs a cast.
constexpr qsizetype KiB = 1024;
constexpr qsizetype MiB = 1024 * KiB;

// Image-like content: runs of random bytes, repeated text and zeros, so that blocks compress
// unevenly and the decoder sees both long matches and literals.
QByteArray mixedContent(qsizetype size, quint32 seed)
{
    // The buffer may start uninitialized because the runs below follow each other without a gap
    // until pos reaches size.
    QByteArray data(size, Qt::Uninitialized);
    // This generator would stay at zero forever if it started there, so the lowest bit is forced
    // on. An even seed therefore starts like the odd one after it: 2 and 3 both give 3.
    quint32 x = seed | 1;
    // A 32-bit xorshift: the same seed and size give the same bytes in every run, so a failure can
    // be repeated.
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    static const char text[] = "boot=/dev/mmcblk0p1 root=PARTUUID=0000-02 rootwait quiet\n";
    qsizetype pos = 0;
    while (pos < size) {
        // A run is 4096 to 69631 bytes long, clipped to what is left. An image below 4096 bytes,
        // such as the one of 777, is thus a single run of one kind.
        const qsizetype run = std::min<qsizetype>(size - pos, 4096 + next() % (64 * KiB));
        switch (next() % 3) {
        case 0:
            for (qsizetype i = 0; i < run; ++i)
                data[pos + i] = char(next());
            break;
        case 1:
            // Indexing by the position in the image keeps the text in phase from one run to the
            // next, and the minus one leaves out the terminating zero.
            for (qsizetype i = 0; i < run; ++i)
                data[pos + i] = text[(pos + i) % (sizeof text - 1)];
            break;
        default:
            std::memset(data.data() + pos, 0, run);
            break;
        }
        pos += run;
    }
    return data;
}

// Uses xz as a filter from standard input to standard output. An empty result means failure and
// nothing else, since even an empty source compresses to a stream with header, index and footer.
QByteArray xzCompress(const QByteArray &source, const QStringList &args)
{
    QProcess xz;
    xz.start(QStringLiteral("xz"), QStringList{QStringLiteral("-c"), QStringLiteral("-q")} + args);
    if (!xz.waitForStarted())
        return {};
    xz.write(source);
    // xz reads until end of file, so without closing the channel the wait below, which has no time
    // limit, would not return.
    xz.closeWriteChannel();
    xz.waitForFinished(-1);
    // Output of a run that failed halfway is dropped, so that it cannot become a fixture.
    if (xz.exitStatus() != QProcess::NormalExit || xz.exitCode() != 0)
        return {};
    return xz.readAllStandardOutput();
}

struct Fixture {
    QByteArray source; // the decoded image
    QByteArray xz;     // its compressed form
    // Length of the first xz stream and of what it decodes to. They equal the full sizes unless
    // several streams are joined; the tests that cut between streams rely on them.
    qsizetype firstStreamSize = 0;
    qsizetype firstSourceSize = 0;
};

// Offsets inside a single xz stream, computed from its footer.
struct StreamLayout {
    // Also the end of the last block, so the check value of that block lies directly before it.
    qsizetype indexOffset = 0;
    qsizetype footerOffset = 0;
};

// Needs exactly one stream with no padding behind it, because the footer is taken to be the last
// 12 bytes. The footer holds a CRC32, then the size of the index in units of four bytes, less one.
// For an empty image of 32 bytes the footer is at 20 and the stored value is 1, so the index takes
// 8 bytes and starts at 12, right after the stream header.
StreamLayout layoutOf(const QByteArray &xz)
{
    StreamLayout layout;
    layout.footerOffset = xz.size() - 12;
    quint32 backward = 0;
    std::memcpy(&backward, xz.constData() + layout.footerOffset + 4, 4); // little-endian
    layout.indexOffset = layout.footerOffset - (qsizetype(backward) + 1) * 4;
    return layout;
}

struct DecodeRun {
    QByteArray output;
    // Starts as Error so that a run given up early does not look like a success. Tests that expect
    // Error also check errorText, which then holds the reason for giving up.
    Status status = Status::Error;
    QString errorText;
    Check check = Check::Unknown;
    quint64 totalIn = 0;
    quint64 totalOut = 0;
    bool exceedsMemoryLimit = false;
    int busy = 0;
};

// Drives the decoder the way a read callback does. Each chunk lives in its own heap block that is
// freed as soon as the decoder says it is used up, so a decoder that keeps reading borrowed input
// shows up under AddressSanitizer. emptyChunks zero-length chunks are lent after each real one.
DecodeRun decodeAll(const QByteArray &input, qsizetype chunkSize, qsizetype outCapacity,
                    const XzStreamDecoder::Options &options = {}, int emptyChunks = 0)
{
    DecodeRun run;
    XzStreamDecoder decoder(options);
    std::unique_ptr<char[]> chunk;
    std::unique_ptr<char[]> out(new char[outCapacity]);
    qsizetype fed = 0;
    int emptyLeft = 0;

    for (;;) {
        // Input is lent, not handed over, so the old chunk may be replaced only once nothing of it
        // is pending. After finishInput the loop just goes on calling decode to drain what is
        // left.
        if (decoder.pendingInput() == 0 && !decoder.inputFinished()) {
            chunk.reset();
            // With emptyChunks at 3, three empty loans follow each real chunk, the last one
            // included, before finishInput is called.
            if (emptyLeft > 0) {
                --emptyLeft;
                decoder.setInput(nullptr, 0);
            } else if (fed < input.size()) {
                // The block is allocated at exactly the size lent, so reading past its end is
                // caught too. An input of 10000 bytes in chunks of 4093 goes in as 4093, 4093 and
                // 1814.
                const qsizetype n = std::min(chunkSize, input.size() - fed);
                chunk.reset(new char[n]);
                std::memcpy(chunk.get(), input.constData() + fed, n);
                decoder.setInput(chunk.get(), n);
                fed += n;
                emptyLeft = emptyChunks;
            } else {
                // Reached once all input is lent and used up, which for an empty input is the very
                // first round.
                decoder.finishInput();
            }
        }
        std::size_t produced = 0;
        const Status status = decoder.decode(out.get(), outCapacity, produced);
        if (status == Status::Output) {
            // Output without bytes would let this loop spin for ever, and more than the capacity
            // would mean a write past the buffer, so both end the run.
            if (produced == 0 || produced > std::size_t(outCapacity)) {
                run.errorText = QStringLiteral("Output with %1 bytes").arg(produced);
                return run;
            }
            run.output.append(out.get(), qsizetype(produced));
            continue;
        }
        if (produced != 0) {
            run.errorText = QStringLiteral("bytes reported with a non-output status");
            return run;
        }
        // Neither state is final. After NeedInput the top of the loop lends the next chunk or
        // finishes the input; after Busy the call is simply repeated.
        if (status == Status::NeedInput || status == Status::Busy) {
            run.busy += status == Status::Busy;
            continue;
        }
        // Only a final state gets here. The results are read before decode is called once more; if
        // that call does not repeat the state, status becomes Output, which no caller of decodeAll
        // expects, and the test fails.
        run.status = status;
        run.errorText = decoder.errorText();
        run.check = decoder.integrityCheck();
        run.totalIn = decoder.totalIn();
        run.totalOut = decoder.totalOut();
        run.exceedsMemoryLimit = decoder.exceedsMemoryLimit();
        // The final state repeats and hands out nothing more.
        if (decoder.decode(out.get(), outCapacity, produced) != status || produced != 0)
            run.status = Status::Output;
        return run;
    }
}

} // namespace

// QTest runs initTestCase before the other slots and runs none of them if it fails or skips. The
// function ending in _data fills the table for the test of the same name.
class TestXzStreamDecoder : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void decodesToSource_data();
    void decodesToSource();

    void inputEndingEarly_data();
    void inputEndingEarly();

    void corruptInput_data();
    void corruptInput();

    void memoryLimit_data();
    void memoryLimit();

    void sniff_data();
    void sniff();

    void destroyedWhileThreadsRun();

private:
    Fixture makeFixture(const QByteArray &source, const QStringList &args);

    // Filled in initTestCase and only read afterwards. A lookup with operator[] adds an empty
    // Fixture for an unknown name instead of failing, so names in the data tables must match the
    // ones used there.
    QHash<QString, Fixture> m_fixtures;
};

// One run of xz gives one stream, so the first stream is the whole here. Joined fixtures set the
// two sizes themselves.
Fixture TestXzStreamDecoder::makeFixture(const QByteArray &source, const QStringList &args)
{
    Fixture f;
    f.source = source;
    f.xz = xzCompress(source, args);
    f.firstStreamSize = f.xz.size();
    f.firstSourceSize = source.size();
    return f;
}

void TestXzStreamDecoder::initTestCase()
{
    // A machine without xz skips the whole class rather than failing it.
    if (QStandardPaths::findExecutable(QStringLiteral("xz")).isEmpty())
        QSKIP("the xz command is needed to make the test images");

    // With one thread and no block size, xz puts the whole source into a single block, which the
    // offsets used by the damage tests count on.
    const QStringList singleThreaded{QStringLiteral("-6"), QStringLiteral("-T1")};
    // The block size is what splits the image: threaded xz writes the sizes into each block
    // header, so that blocks can be decoded in parallel.
    const QStringList multiBlock{QStringLiteral("-6"), QStringLiteral("-T4"), QStringLiteral("--block-size=1MiB")};

    m_fixtures[QStringLiteral("single-block")] = makeFixture(mixedContent(2 * MiB + 100, 1), singleThreaded);
    // 4 MiB + 512 bytes in blocks of 1 MiB make five blocks, the last one holding just 512 bytes.
    m_fixtures[QStringLiteral("multi-block")] = makeFixture(mixedContent(4 * MiB + 512, 2), multiBlock);
    m_fixtures[QStringLiteral("multi-block sha256")] =
        makeFixture(mixedContent(3 * MiB + 333, 3), multiBlock + QStringList{QStringLiteral("-Csha256")});
    m_fixtures[QStringLiteral("no check")] =
        makeFixture(mixedContent(300 * KiB, 4), QStringList{QStringLiteral("-Cnone")});
    m_fixtures[QStringLiteral("odd size")] = makeFixture(mixedContent(777, 5), singleThreaded);
    // A stream with no block at all: header, an index without records, and footer.
    m_fixtures[QStringLiteral("empty image")] = makeFixture(QByteArray(), singleThreaded);

    // Three streams with three different checks, then the same with stream padding between
    // and after them (padding is a multiple of four zero bytes).
    const Fixture a = makeFixture(mixedContent(1 * MiB + 7, 6), {QStringLiteral("-Ccrc32")});
    const Fixture b = makeFixture(mixedContent(2 * MiB, 7), multiBlock);
    const Fixture c = makeFixture(mixedContent(512 * KiB + 1, 8), {QStringLiteral("-Csha256")});
    Fixture concatenated;
    concatenated.source = a.source + b.source + c.source;
    concatenated.xz = a.xz + b.xz + c.xz;
    concatenated.firstStreamSize = a.xz.size();
    concatenated.firstSourceSize = a.source.size();
    m_fixtures[QStringLiteral("concatenated")] = concatenated;

    // The copied first-stream sizes stay right, since padding is added only behind the first
    // stream.
    Fixture padded = concatenated;
    // inputEndingEarly_data cuts into the last 8 zeros by counting back from the end, so a change
    // of that length must be made there too.
    padded.xz = a.xz + QByteArray(4, '\0') + b.xz + QByteArray(16, '\0') + c.xz + QByteArray(8, '\0');
    m_fixtures[QStringLiteral("padded")] = padded;

    // The largest dictionary of xz's presets, one block and many.
    m_fixtures[QStringLiteral("xz -9")] = makeFixture(mixedContent(3 * MiB, 9), {QStringLiteral("-9"), QStringLiteral("-T1")});
    // 3 MiB in blocks of 512 KiB make six blocks, each asking for the full 64 MiB dictionary.
    m_fixtures[QStringLiteral("64 MiB dictionary, multi-block")] =
        makeFixture(mixedContent(3 * MiB, 10), {QStringLiteral("--lzma2=dict=64MiB"), QStringLiteral("-T4"),
                                                QStringLiteral("--block-size=512KiB")});

    // Reports a failed xz run here under the name of its fixture, before it can show up as a
    // puzzling decoder error.
    for (auto it = m_fixtures.cbegin(); it != m_fixtures.cend(); ++it)
        QVERIFY2(!it->xz.isEmpty(), qPrintable(it.key()));
}

void TestXzStreamDecoder::decodesToSource_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<qsizetype>("chunkSize");
    QTest::addColumn<qsizetype>("outCapacity");
    QTest::addColumn<int>("threads");
    QTest::addColumn<quint32>("timeoutMs");
    QTest::addColumn<int>("emptyChunks");
    QTest::addColumn<Check>("check");

    struct Feed {
        const char *name;
        qsizetype chunk;
        qsizetype out;
    };
    // One-byte chunks split every header and check value, 4093 and 1000 drift against any
    // power-of-two boundary, and 8 MiB lends a whole fixture at once.
    const Feed feeds[] = {
        {"1-byte chunks", 1, 64 * KiB},
        {"4093-byte chunks, 1000-byte output", 4093, 1000},
        {"1 MiB chunks", 1 * MiB, 4 * MiB},
        {"8 MiB chunk", 8 * MiB, 512 * KiB},
    };
    struct Image {
        const char *fixture;
        Check check;
    };
    // For the joined images the expected check is that of the first stream, CRC32, although the
    // later streams use CRC64 and SHA-256.
    const Image images[] = {
        {"single-block", Check::Crc64},
        {"multi-block", Check::Crc64},
        {"multi-block sha256", Check::Sha256},
        {"concatenated", Check::Crc32},
        {"padded", Check::Crc32},
        {"odd size", Check::Crc64},
        {"empty image", Check::Crc64},
        {"no check", Check::None},
    };
    // Eight images times four feeds give 32 rows, with the thread count left at 0 and a timeout of
    // 100 ms.
    for (const Image &image : images) {
        for (const Feed &feed : feeds)
            QTest::addRow("%s, %s", image.fixture, feed.name)
                << QString::fromLatin1(image.fixture) << feed.chunk << feed.out << 0 << quint32(100) << 0
                << image.check;
    }
    // With room for one byte, the 777 bytes take 777 calls that return Output.
    QTest::newRow("odd size, 1-byte output") << QStringLiteral("odd size") << qsizetype(3) << qsizetype(1) << 0
                                             << quint32(100) << 0 << Check::Crc64;
    QTest::newRow("multi-block, one thread") << QStringLiteral("multi-block") << 64 * KiB << 1 * MiB << 1
                                             << quint32(100) << 0 << Check::Crc64;
    // Waits that time out over and over must never read as a truncated input.
    QTest::newRow("multi-block, 1 ms timeout") << QStringLiteral("multi-block") << 8 * MiB << 64 * KiB << 4
                                               << quint32(1) << 0 << Check::Crc64;
    // An empty chunk makes no progress; several in a row must not end the stream.
    QTest::newRow("multi-block, empty chunks between") << QStringLiteral("multi-block") << qsizetype(64 * KiB + 3) << 64 * KiB
                                                       << 0 << quint32(100) << 3 << Check::Crc64;
}

void TestXzStreamDecoder::decodesToSource()
{
    QFETCH(QString, fixture);
    QFETCH(qsizetype, chunkSize);
    QFETCH(qsizetype, outCapacity);
    QFETCH(int, threads);
    QFETCH(quint32, timeoutMs);
    QFETCH(int, emptyChunks);
    QFETCH(Check, check);

    const Fixture &f = m_fixtures[fixture];
    XzStreamDecoder::Options options;
    options.threads = threads;
    options.timeoutMs = timeoutMs;
    const DecodeRun run = decodeAll(f.xz, chunkSize, outCapacity, options, emptyChunks);

    QCOMPARE(run.status, Status::StreamEnd);
    QVERIFY2(run.errorText.isEmpty(), qPrintable(run.errorText));
    // The size goes first because QCOMPARE prints both numbers, while the comparison of the
    // contents only says yes or no.
    QCOMPARE(run.output.size(), f.source.size());
    QVERIFY(run.output == f.source);
    // The counter has to cover all streams of a joined image, not just the last one.
    QCOMPARE(run.totalOut, quint64(f.source.size()));
    QCOMPARE(run.check, check);
}

void TestXzStreamDecoder::inputEndingEarly_data()
{
    QTest::addColumn<QString>("fixture");
    // Number of bytes kept from the front of the fixture.
    QTest::addColumn<qsizetype>("length");
    QTest::addColumn<Status>("status");
    QTest::addColumn<bool>("wholeImage"); // every byte of the image came out before the end

    const Fixture &single = m_fixtures[QStringLiteral("single-block")];
    const Fixture &multi = m_fixtures[QStringLiteral("multi-block")];
    const Fixture &concatenated = m_fixtures[QStringLiteral("concatenated")];
    const Fixture &padded = m_fixtures[QStringLiteral("padded")];
    const StreamLayout singleLayout = layoutOf(single.xz);

    QTest::newRow("no input at all") << QStringLiteral("single-block") << qsizetype(0) << Status::Truncated << false;
    QTest::newRow("inside the magic") << QStringLiteral("single-block") << qsizetype(3) << Status::Truncated << false;
    // The stream header is 12 bytes long: six of magic, two of flags and a CRC32.
    QTest::newRow("after the stream header") << QStringLiteral("single-block") << qsizetype(12) << Status::Truncated << false;
    QTest::newRow("inside the block") << QStringLiteral("single-block") << single.xz.size() / 2 << Status::Truncated << false;
    // The block is complete here, yet a stream without index and footer still counts as cut. All
    // of the image may have come out; false in wholeImage does not deny that, it only leaves it
    // unchecked.
    QTest::newRow("before the index") << QStringLiteral("single-block") << singleLayout.indexOffset
                                      << Status::Truncated << false;
    QTest::newRow("inside the footer") << QStringLiteral("single-block") << singleLayout.footerOffset + 5
                                       << Status::Truncated << false;
    QTest::newRow("last byte missing") << QStringLiteral("single-block") << single.xz.size() - 1
                                       << Status::Truncated << false;
    QTest::newRow("multi-block, in the first block") << QStringLiteral("multi-block") << qsizetype(40 * KiB)
                                                     << Status::Truncated << false;
    QTest::newRow("multi-block, in a later block") << QStringLiteral("multi-block") << multi.xz.size() * 3 / 4
                                                   << Status::Truncated << false;
    QTest::newRow("multi-block, last byte missing") << QStringLiteral("multi-block") << multi.xz.size() - 1
                                                    << Status::Truncated << false;
    QTest::newRow("concatenated, inside the second stream")
        << QStringLiteral("concatenated") << concatenated.firstStreamSize + 1000 << Status::Truncated << false;
    // Six bytes are the full magic, so the second stream has clearly begun and the end of the
    // first no longer makes the input complete.
    QTest::newRow("concatenated, after the magic of the second stream")
        << QStringLiteral("concatenated") << concatenated.firstStreamSize + 6 << Status::Truncated << false;
    // A cut between two streams leaves valid xz data: only the image hash can notice.
    QTest::newRow("concatenated, between two streams")
        << QStringLiteral("concatenated") << concatenated.firstStreamSize << Status::StreamEnd << false;
    // Four zeros are one whole unit of padding, so this cut leaves valid data, unlike the rows
    // below.
    QTest::newRow("padded, between padding and the next stream")
        << QStringLiteral("padded") << padded.firstStreamSize + 4 << Status::StreamEnd << false;
    // Zeros after the last stream that are no whole padding: the padding was cut.
    for (const int zeros : {1, 2, 3, 5})
        QTest::addRow("padded, %d zero bytes after the last stream", zeros)
            << QStringLiteral("padded") << padded.xz.size() - 8 + zeros << Status::Truncated << true;
}

void TestXzStreamDecoder::inputEndingEarly()
{
    QFETCH(QString, fixture);
    QFETCH(qsizetype, length);
    QFETCH(Status, status);

    QFETCH(bool, wholeImage);

    const Fixture &f = m_fixtures[fixture];
    // The small chunks bring the cut after many calls, the large one lends the shortened input in
    // one piece; the verdict must be the same.
    for (const qsizetype chunk : {qsizetype(4093), 8 * MiB}) {
        const DecodeRun run = decodeAll(f.xz.left(length), chunk, 256 * KiB);
        QCOMPARE(run.status, status);
        // The rows that expect StreamEnd are cut right after the first stream or its padding, so
        // exactly that stream's source must have come out.
        if (status == Status::Truncated)
            QVERIFY2(run.errorText.contains(QLatin1String("No progress is possible")), qPrintable(run.errorText));
        else
            QCOMPARE(run.output.size(), f.firstSourceSize);
        if (wholeImage)
            QVERIFY(run.output == f.source);
        // Whatever came out before the end is the image's beginning, never something else.
        QVERIFY(run.output.size() <= f.source.size());
        QVERIFY(f.source.startsWith(run.output));
    }
}

void TestXzStreamDecoder::corruptInput_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("meaning");

    const QString corrupt = QStringLiteral("Compressed data is corrupt");
    // Takes its argument by value, so the fixture stays intact. XOR with a non-zero mask changes
    // the byte whatever it was; the second magic byte 0x37, for example, becomes 0x77.
    auto flipped = [](QByteArray data, qsizetype at) {
        data[at] = char(data[at] ^ 0x40);
        return data;
    };

    const QByteArray single = m_fixtures[QStringLiteral("single-block")].xz;
    const QByteArray multi = m_fixtures[QStringLiteral("multi-block")].xz;
    const QByteArray sha = m_fixtures[QStringLiteral("multi-block sha256")].xz;
    const QByteArray padded = m_fixtures[QStringLiteral("padded")].xz;
    const StreamLayout singleLayout = layoutOf(single);
    const StreamLayout shaLayout = layoutOf(sha);

    QTest::newRow("magic") << QStringLiteral("single-block") << flipped(single, 1)
                           << QStringLiteral("File format not recognized");
    // Byte 7 is the second flag byte, which names the check type and is covered by the CRC32 of
    // the header.
    QTest::newRow("stream flags") << QStringLiteral("single-block") << flipped(single, 7) << corrupt;
    QTest::newRow("block data") << QStringLiteral("single-block") << flipped(single, single.size() / 2) << corrupt;
    // A damaged check value alone proves that the check is verified.
    QTest::newRow("CRC64 value") << QStringLiteral("single-block") << flipped(single, singleLayout.indexOffset - 3)
                                 << corrupt;
    // The check value ends where the index starts. SHA-256 fills the 32 bytes before that point,
    // so 17 back is inside it, just as 3 back is inside the 8 bytes of a CRC64.
    QTest::newRow("SHA-256 value of the last block")
        << QStringLiteral("multi-block sha256") << flipped(sha, shaLayout.indexOffset - 17) << corrupt;
    // The index of a single block starts with a zero byte and the record count, so offset 2 is the
    // first byte of the record itself.
    QTest::newRow("index") << QStringLiteral("single-block") << flipped(single, singleLayout.indexOffset + 2)
                           << corrupt;
    // Offset 9 is the check type, repeated from the stream header, after four bytes of CRC32, four
    // of index size and one flag byte.
    QTest::newRow("footer") << QStringLiteral("single-block") << flipped(single, singleLayout.footerOffset + 9)
                            << corrupt;
    QTest::newRow("multi-block, a middle block") << QStringLiteral("multi-block") << flipped(multi, multi.size() / 2)
                                                 << corrupt;
    // The length is a multiple of four, so it is the content that is wrong: neither zeros nor the
    // magic of another stream.
    QTest::newRow("garbage after the stream") << QStringLiteral("single-block") << single + QByteArray(32, 'J')
                                              << corrupt;
    // Between two streams the next one shows that the padding is damaged, not cut.
    const QByteArray a = m_fixtures[QStringLiteral("single-block")].xz;
    QTest::newRow("padding not a multiple of four between streams")
        << QStringLiteral("single-block") << a + QByteArray(3, '\0') + a << corrupt;
    // Zeros after a damaged footer are no reason to call the stream cut.
    QTest::newRow("footer, then zeros not a multiple of four")
        << QStringLiteral("single-block") << flipped(single, singleLayout.footerOffset + 9) + QByteArray(3, '\0')
        << corrupt;
}

void TestXzStreamDecoder::corruptInput()
{
    QFETCH(QString, fixture);
    QFETCH(QByteArray, input);
    QFETCH(QString, meaning);

    for (const qsizetype chunk : {qsizetype(4093), 8 * MiB}) {
        const DecodeRun run = decodeAll(input, chunk, 256 * KiB);
        QCOMPARE(run.status, Status::Error);
        // Error is also the initial value in DecodeRun, so the text is what proves that the
        // decoder reached this verdict for the expected reason.
        QVERIFY2(run.errorText.contains(meaning), qPrintable(run.errorText));
        // Holds for the row with two copies of the stream as well: the damage lies between them,
        // so at most one copy may come out.
        QVERIFY(run.output.size() <= m_fixtures[fixture].source.size());
    }
}

void TestXzStreamDecoder::memoryLimit_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("fixture"); // what it decodes to when it is not refused
    QTest::addColumn<quint64>("limit");   // memlimitThreading and memlimitStop; 0: the defaults
    QTest::addColumn<bool>("refused");

    const QByteArray small = m_fixtures[QStringLiteral("single-block")].xz;
    const QByteArray multi = m_fixtures[QStringLiteral("multi-block")].xz;
    // An LZMA2 dictionary code c below 40 means (2 | (c & 1)) << (c / 2 + 11) bytes: 37 gives 3 <<
    // 29, which is 1.5 GiB, and 33 gives 3 << 27, which is 384 MiB. Code 40 is the maximum, 4 GiB
    // less one byte. Refused rows decode to nothing, so they name no fixture.
    QTest::newRow("1.5 GiB dictionary") << withDictionaryCode(small, 37) << QString() << quint64(0) << true;
    QTest::newRow("4 GiB dictionary, multi-block") << withDictionaryCode(multi, 40) << QString() << quint64(0) << true;
    QTest::newRow("384 MiB dictionary, 256 MiB limit") << withDictionaryCode(small, 33) << QString()
                                                        << quint64(256 * MiB) << true;
    // What xz's presets make is decoded even under the smallest limit.
    for (const char *fixture : {"xz -9", "64 MiB dictionary, multi-block"}) {
        const QByteArray xz = m_fixtures[QString::fromLatin1(fixture)].xz;
        // The limit is far below the 64 MiB that the dictionary alone takes, so this row fails if
        // the limit is applied literally.
        QTest::addRow("%s, 1 MiB limit", fixture) << xz << QString::fromLatin1(fixture) << quint64(MiB) << false;
        QTest::addRow("%s, default limits", fixture) << xz << QString::fromLatin1(fixture) << quint64(0) << false;
    }
}

// A stream asks for its memory in a few header bytes: one that asks for more than the limit
// is refused at its first block, before any output and after a few dozen bytes of input.
void TestXzStreamDecoder::memoryLimit()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, fixture);
    QFETCH(quint64, limit);
    QFETCH(bool, refused);
    // Tells a row whose input could not be made from a decoder that gives the wrong verdict.
    QVERIFY(!input.isEmpty());

    XzStreamDecoder::Options options;
    options.threads = 4;
    options.memlimitThreading = limit;
    options.memlimitStop = limit;
    const DecodeRun run = decodeAll(input, 4093, 256 * KiB, options);
    if (refused) {
        QCOMPARE(run.status, Status::Error);
        // A refusal and damaged data both end in Error; this flag is what tells them apart.
        QVERIFY(run.exceedsMemoryLimit);
        QVERIFY2(run.errorText.contains(QLatin1String("more than")), qPrintable(run.errorText));
        QCOMPARE(run.output.size(), qsizetype(0));
        // The first chunk lent is 4093 bytes, so this counts what the decoder consumed: little
        // more than the stream header and the first block header.
        QVERIFY2(run.totalIn < 64, qPrintable(QString::number(run.totalIn)));
    } else {
        QCOMPARE(run.status, Status::StreamEnd);
        QVERIFY(!run.exceedsMemoryLimit);
        QVERIFY(run.output == m_fixtures[fixture].source);
    }
}

void TestXzStreamDecoder::sniff_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<XzStreamDecoder::Sniff>("expected");

    using Sniff = XzStreamDecoder::Sniff;
    // The six bytes that open each xz stream. Fewer bytes that match so far give NeedMoreBytes,
    // while a single mismatch settles the answer as NotXz, even with fewer than six bytes at hand.
    const QByteArray magic = QByteArray::fromHex("fd377a585a00");
    QTest::newRow("xz stream") << magic + QByteArray::fromHex("0004e6d6b446") << Sniff::Xz;
    QTest::newRow("exactly the magic") << magic << Sniff::Xz;
    QTest::newRow("nothing yet") << QByteArray() << Sniff::NeedMoreBytes;
    QTest::newRow("first five bytes") << magic.left(5) << Sniff::NeedMoreBytes;
    QTest::newRow("last magic byte wrong") << QByteArray::fromHex("fd377a585a01") << Sniff::NotXz;
    QTest::newRow("gzip") << QByteArray::fromHex("1f8b0800") << Sniff::NotXz;
    QTest::newRow("legacy lzma") << QByteArray::fromHex("5d0000800000") << Sniff::NotXz;
    QTest::newRow("one wrong byte") << QByteArray::fromHex("00") << Sniff::NotXz;
}

void TestXzStreamDecoder::sniff()
{
    QFETCH(QByteArray, bytes);
    QFETCH(XzStreamDecoder::Sniff, expected);
    QCOMPARE(XzStreamDecoder::sniff(bytes.constData(), std::size_t(bytes.size())), expected);
}

// The extraction loop may be torn down in the middle of a write (a cancel); the worker threads
// must be joined and their buffers released then.
void TestXzStreamDecoder::destroyedWhileThreadsRun()
{
    const Fixture &f = m_fixtures[QStringLiteral("multi-block")];
    XzStreamDecoder::Options options;
    options.threads = 4;
    // Held by pointer so that the test picks the moment of destruction.
    auto decoder = std::make_unique<XzStreamDecoder>(options);
    // The decoder borrows these bytes, and f outlives it. The whole image is lent at once, so
    // there is work for several threads from the start.
    decoder->setInput(f.xz.constData(), std::size_t(f.xz.size()));
    QByteArray out(64 * KiB, Qt::Uninitialized);
    std::size_t produced = 0;
    Status status = Status::Busy;
    // Waits for the first output only. Any other state ends the loop as well and fails the
    // comparison below.
    while (status == Status::Busy)
        status = decoder->decode(out.data(), std::size_t(out.size()), produced);
    QCOMPARE(status, Status::Output);
    QVERIFY(f.source.startsWith(out.left(qsizetype(produced))));
    // At most 64 KiB of more than 4 MiB have been fetched, so decoding is cut off in the middle.
    // There is nothing to compare afterwards: a hang or a crash here is the failure.
    decoder.reset();
}

// QProcess works with a QCoreApplication, which this main provides without needing a display.
QTEST_GUILESS_MAIN(TestXzStreamDecoder)
#include "test_xzstreamdecoder.moc"
