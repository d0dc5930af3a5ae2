#include "bufferfileoperations.h"
#include "fatimage.h"

#include <devicewrapper.h>
#include <devicewrapperfatpartition.h>
#include <secureboot.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr quint64 MiB = 1024 * 1024;

QStringList g_messages;

void collectMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_messages << message;
}

// Everything the process writes to standard error and the log while the
// action runs, with standard input at its end: a passphrase prompt would
// show up here instead of waiting for a reply.
QString outputOf(const std::function<void()> &action)
{
    g_messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectMessage);
    fflush(stderr);
    const int savedError = dup(STDERR_FILENO);
    const int savedInput = dup(STDIN_FILENO);
    FILE *capture = tmpfile();
    const int nothing = open("/dev/null", O_RDONLY);
    dup2(fileno(capture), STDERR_FILENO);
    dup2(nothing, STDIN_FILENO);

    action();

    fflush(stderr);
    dup2(savedError, STDERR_FILENO);
    dup2(savedInput, STDIN_FILENO);
    close(savedError);
    close(savedInput);
    close(nothing);
    qInstallMessageHandler(previous);

    QFile captured;
    rewind(capture);
    captured.open(capture, QIODevice::ReadOnly);
    const QString errors = QString::fromLocal8Bit(captured.readAll());
    captured.close();
    fclose(capture);
    return errors + g_messages.join(QLatin1Char('\n'));
}

bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(contents) == contents.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray imageOfSize(qint64 size)
{
    QByteArray image(size, '\0');
    for (qint64 i = 0; i < size; ++i)
        image[i] = char(i * 31 + i / 1000);
    return image;
}

// The base64 lines of a PEM key, which no log line may repeat.
QList<QByteArray> keyBodyLines(const QByteArray &pem)
{
    QList<QByteArray> lines;
    for (const QByteArray &line : pem.split('\n')) {
        if (line.size() >= 40 && !line.startsWith("-----"))
            lines << line;
    }
    return lines;
}

} // namespace

class TestSecureBoot : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void signsWhatOpensslVerifies_data();
    void signsWhatOpensslVerifies();
    void failsCleanly_data();
    void failsCleanly();
    void failedSigningKeepsAnExistingSignature();
    void plansTheBootImageSize_data();
    void plansTheBootImageSize();
    void createBootImgReportsFailureAndWritesNothing();
    void extractsTheBootPartitionFiles();
    void damagedDirectoryYieldsNoFiles_data();
    void damagedDirectoryYieldsNoFiles();
    void extractionIsBounded_data();
    void extractionIsBounded();

private:
    QString path(const QString &name) const { return _dir.filePath(name); }
    bool openssl(const QStringList &arguments);

    QTemporaryDir _dir;
};

bool TestSecureBoot::openssl(const QStringList &arguments)
{
    const ToolRun run = runTool(QStringLiteral("openssl"), arguments);
    if (run.exitCode != 0)
        qWarning().noquote() << "openssl" << arguments.join(QLatin1Char(' ')) << run.errors;
    return run.exitCode == 0;
}

void TestSecureBoot::initTestCase()
{
    QVERIFY(_dir.isValid());
    QVERIFY(openssl({"genrsa", "-traditional", "-out", path("pkcs1.pem"), "2048"}));
    QVERIFY(readFile(path("pkcs1.pem")).startsWith("-----BEGIN RSA PRIVATE KEY-----"));
    QVERIFY(openssl({"pkcs8", "-topk8", "-nocrypt", "-in", path("pkcs1.pem"), "-out", path("pkcs8.pem")}));
    QVERIFY(readFile(path("pkcs8.pem")).startsWith("-----BEGIN PRIVATE KEY-----"));
    QVERIFY(openssl({"pkey", "-in", path("pkcs1.pem"), "-pubout", "-out", path("public.pem")}));
    QVERIFY(openssl({"pkcs8", "-topk8", "-in", path("pkcs1.pem"), "-passout", "pass:secret", "-out", path("encrypted-pkcs8.pem")}));
    QVERIFY(openssl({"rsa", "-in", path("pkcs1.pem"), "-traditional", "-aes256", "-passout", "pass:secret", "-out",
                     path("encrypted-pkcs1.pem")}));
    QVERIFY(openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path("ec.pem")}));
    QVERIFY(openssl({"genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:1024", "-out", path("rsa-pss.pem")}));
    QVERIFY(writeFile(path("garbage.pem"), "-----BEGIN PRIVATE KEY-----\nnot base64 at all\n-----END PRIVATE KEY-----\n"));
    QVERIFY(writeFile(path("empty.pem"), QByteArray()));
    QVERIFY(writeFile(path("boot.img"), imageOfSize(4096)));
    QVERIFY(QDir(_dir.path()).mkpath(QStringLiteral("a-directory")));
}

void TestSecureBoot::signsWhatOpensslVerifies_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<qint64>("imageSize");

    for (const char *key : {"pkcs1.pem", "pkcs8.pem"}) {
        QTest::addRow("%s, empty image", key) << key << qint64(0);
        QTest::addRow("%s, one byte", key) << key << qint64(1);
        QTest::addRow("%s, one read of 1 MiB", key) << key << qint64(MiB);
        QTest::addRow("%s, 3 MiB and 7 bytes", key) << key << qint64(3 * MiB + 7);
    }
}

void TestSecureBoot::signsWhatOpensslVerifies()
{
    QFETCH(QString, key);
    QFETCH(qint64, imageSize);

    const QString image = path(QStringLiteral("signed.img"));
    const QString sig = path(QStringLiteral("signed.sig"));
    QVERIFY(writeFile(image, imageOfSize(imageSize)));
    QFile::remove(sig);

    const qint64 before = QDateTime::currentSecsSinceEpoch();
    bool signedOk = false;
    const QString output = outputOf([&] { signedOk = SecureBoot::generateBootSig(image, path(key), sig); });
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    QVERIFY2(signedOk, qPrintable(output));
    for (const QByteArray &line : keyBodyLines(readFile(path(key))))
        QVERIFY2(!output.contains(QString::fromLatin1(line)), "key material in the output");

    const QByteArray contents = readFile(sig);
    QVERIFY(contents.endsWith('\n'));
    const QList<QByteArray> lines = contents.chopped(1).split('\n');
    QCOMPARE(lines.size(), 3);

    const ToolRun digest = runTool(QStringLiteral("openssl"), {"dgst", "-sha256", "-r", image});
    QCOMPARE(digest.exitCode, 0);
    QCOMPARE(lines.at(0), digest.output.left(64));

    QVERIFY(lines.at(1).startsWith("ts: "));
    const qint64 timestamp = lines.at(1).mid(4).toLongLong();
    QVERIFY(timestamp >= before && timestamp <= after);

    QVERIFY(lines.at(2).startsWith("rsa2048: "));
    const QByteArray hexSignature = lines.at(2).mid(9);
    QCOMPARE(hexSignature, hexSignature.toLower());
    QCOMPARE(hexSignature.size(), 2 * 256);
    QVERIFY(writeFile(path(QStringLiteral("signature.bin")), QByteArray::fromHex(hexSignature)));
    const ToolRun verify = runTool(QStringLiteral("openssl"), {"dgst", "-sha256", "-verify", path("public.pem"),
                                                               "-signature", path("signature.bin"), image});
    QVERIFY2(verify.exitCode == 0, verify.output + verify.errors);
    QCOMPARE(verify.output.trimmed(), QByteArray("Verified OK"));
}

void TestSecureBoot::failsCleanly_data()
{
    QTest::addColumn<QString>("image");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("target");

    QTest::newRow("public key") << "boot.img" << "public.pem" << "out/boot.sig";
    QTest::newRow("EC key") << "boot.img" << "ec.pem" << "out/boot.sig";
    QTest::newRow("RSA-PSS key") << "boot.img" << "rsa-pss.pem" << "out/boot.sig";
    QTest::newRow("encrypted PKCS#8 key") << "boot.img" << "encrypted-pkcs8.pem" << "out/boot.sig";
    QTest::newRow("encrypted PKCS#1 key") << "boot.img" << "encrypted-pkcs1.pem" << "out/boot.sig";
    QTest::newRow("not a key") << "boot.img" << "garbage.pem" << "out/boot.sig";
    QTest::newRow("empty key file") << "boot.img" << "empty.pem" << "out/boot.sig";
    QTest::newRow("missing key file") << "boot.img" << "missing.pem" << "out/boot.sig";
    QTest::newRow("missing image") << "missing.img" << "pkcs8.pem" << "out/boot.sig";
    QTest::newRow("target is a directory") << "boot.img" << "pkcs8.pem" << "out/a-directory";
    QTest::newRow("target directory missing") << "boot.img" << "pkcs8.pem" << "out/missing/boot.sig";
}

void TestSecureBoot::failsCleanly()
{
    QFETCH(QString, image);
    QFETCH(QString, key);
    QFETCH(QString, target);

    QDir out(path(QStringLiteral("out")));
    out.removeRecursively();
    QVERIFY(out.mkpath(QStringLiteral("a-directory")));
    const QStringList before = out.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    bool result = true;
    const QString output = outputOf([&] { result = SecureBoot::generateBootSig(path(image), path(key), path(target)); });
    QVERIFY(!result);
    QCOMPARE(out.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
    QVERIFY(!QFileInfo(path(target)).isFile());
    QVERIFY2(!output.contains(QLatin1String("pass phrase"), Qt::CaseInsensitive), qPrintable(output));
    for (const QByteArray &line : keyBodyLines(readFile(path(key))))
        QVERIFY2(!output.contains(QString::fromLatin1(line)), "key material in the output");
}

void TestSecureBoot::failedSigningKeepsAnExistingSignature()
{
    QDir out(path(QStringLiteral("kept")));
    QVERIFY(out.mkpath(QStringLiteral(".")));
    const QString sig = out.filePath(QStringLiteral("boot.sig"));
    QVERIFY(writeFile(sig, "an earlier signature\n"));
    QVERIFY(!SecureBoot::generateBootSig(path("boot.img"), path("ec.pem"), sig));
    QCOMPARE(readFile(sig), QByteArray("an earlier signature\n"));

    // A write that fails half-way (here: at a file size limit of 100 bytes)
    // is reported, and the earlier file stays whole.
    rlimit saved;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 100;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool signedUnderLimit = SecureBoot::generateBootSig(path("boot.img"), path("pkcs1.pem"), sig);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    QVERIFY(!signedUnderLimit);
    QCOMPARE(readFile(sig), QByteArray("an earlier signature\n"));
    QCOMPARE(out.entryList(QDir::Files | QDir::Hidden), QStringList{"boot.sig"});

    QVERIFY(SecureBoot::generateBootSig(path("boot.img"), path("pkcs1.pem"), sig));
    QCOMPARE(readFile(sig).count('\n'), 3);
}

void TestSecureBoot::plansTheBootImageSize_data()
{
    QTest::addColumn<quint64>("total");
    QTest::addColumn<quint64>("planned");

    QTest::newRow("30 MiB") << 30 * MiB << 46 * MiB;
    QTest::newRow("1 KiB") << quint64(1024) << 33 * MiB;
    QTest::newRow("rounds to exactly 32 MiB") << quint64(22369622) << 33 * MiB;
    QTest::newRow("rounds to 33 MiB") << 22 * MiB << 34 * MiB;
    QTest::newRow("4 GiB") << 4096 * MiB << 6145 * MiB;
}

void TestSecureBoot::plansTheBootImageSize()
{
    QFETCH(quint64, total);
    QFETCH(quint64, planned);
    QCOMPARE(SecureBoot::plannedBootImgSize(total), planned);
}

void TestSecureBoot::createBootImgReportsFailureAndWritesNothing()
{
    const QMap<QString, QByteArray> files{{"kernel8.img", QByteArray(10 * MiB, 'k')},
                                          {"overlays/a.dtbo", QByteArray(20 * MiB, 'o')}};
    const QString fresh = path(QStringLiteral("fresh-boot.img"));
    QVERIFY(!SecureBoot::createBootImg(files, fresh));
    QVERIFY(!QFile::exists(fresh));

    const QString existing = path(QStringLiteral("existing-boot.img"));
    QVERIFY(writeFile(existing, "old"));
    QVERIFY(!SecureBoot::createBootImg(files, existing));
    QVERIFY(!SecureBoot::createBootImg({}, existing));
    QCOMPARE(readFile(existing), QByteArray("old"));
}

void TestSecureBoot::extractsTheBootPartitionFiles()
{
    QCOMPARE(SecureBoot::extractFatPartitionFiles(nullptr), (QMap<QString, QByteArray>()));

    FatImage::Options options;
    options.label = QStringLiteral("BOOT");
    FatImage fixture(path(QStringLiteral("extract.img")), options);
    QVERIFY2(fixture.isValid(), qPrintable(fixture.error()));
    const QMap<QString, QByteArray> files{{"config.txt", "arm_64bit=1\n"},
                                          {"Long File Name.dat", QByteArray(5000, 'L')},
                                          {"overlays/deep/x.dtbo", QByteArray(3000, 'x')}};
    QVERIFY(fixture.makeDirectory(QStringLiteral("overlays")));
    QVERIFY(fixture.makeDirectory(QStringLiteral("overlays/deep")));
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY(fixture.copyIn(it.key(), it.value()));
    QVERIFY(fixture.copyIn(QStringLiteral("EMPTY.TXT"), QByteArray()));

    BufferFileOperations device(fixture.readImage());
    DeviceWrapper wrapper(&device);
    DeviceWrapperFatPartition *fat = wrapper.fatPartition(1);
    QMap<QString, QByteArray> extracted;
    const QString output = outputOf([&] { extracted = SecureBoot::extractFatPartitionFiles(fat); });
    QCOMPARE(extracted, files);
    QVERIFY2(output.contains(QLatin1String("SecureBoot: WARNING - file EMPTY.TXT is zero-length, skipping")),
             qPrintable(output));
}

void TestSecureBoot::extractionIsBounded_data()
{
    QTest::addColumn<int>("sharingEntries"); // entries given the big file's chain
    QTest::addColumn<quint64>("bound");
    QTest::addColumn<bool>("refused");

    // The big file of 64 KiB and 64 files of one byte.
    const quint64 total = 64 * 1024 + 64;
    QTest::newRow("files up to the bound") << 0 << total << false;
    QTest::newRow("one byte beyond the bound") << 0 << total - 1 << true;
    // What the entries declare, not what the partition holds, would set the memory.
    QTest::newRow("64 entries sharing one chain") << 64 << quint64(1024 * 1024) << true;
}

void TestSecureBoot::extractionIsBounded()
{
    QFETCH(int, sharingEntries);
    QFETCH(quint64, bound);
    QFETCH(bool, refused);

    FatImage fixture(path(QStringLiteral("bounded.img")), FatImage::Options());
    QVERIFY2(fixture.isValid(), qPrintable(fixture.error()));
    QVERIFY(fixture.copyIn(QStringLiteral("BIG.BIN"), QByteArray(64 * 1024, 'b')));
    QStringList sources;
    for (int i = 0; i < 64; ++i) {
        sources << path(QStringLiteral("F%1").arg(i, 2, 10, QLatin1Char('0')));
        QVERIFY(writeFile(sources.last(), "s"));
    }
    const ToolRun copy = runTool(QStringLiteral("mcopy"),
                                 QStringList{QStringLiteral("-i"), fixture.path() + QStringLiteral("@@1048576")} + sources
                                     + QStringList{QStringLiteral("::")});
    QVERIFY2(copy.exitCode == 0, copy.errors.constData());

    BufferFileOperations device(fixture.readImage());
    // The FAT16 root directory, from the boot sector.
    const QByteArray bootSector = device.bytes(fixture.partitionOffset(), 512);
    const auto *bs = reinterpret_cast<const uchar *>(bootSector.constData());
    const quint64 root = fixture.partitionOffset()
        + quint64(qFromLittleEndian<quint16>(bs + 14) + bs[16] * qFromLittleEndian<quint16>(bs + 22))
            * qFromLittleEndian<quint16>(bs + 11);
    const QByteArray entries = device.bytes(root, qFromLittleEndian<quint16>(bs + 17) * 32);
    const qsizetype big = entries.indexOf("BIG     BIN");
    QVERIFY(big >= 0 && big % 32 == 0);
    for (int i = 0; i < sharingEntries; ++i) {
        const qsizetype at = entries.indexOf(QStringLiteral("F%1         ").arg(i, 2, 10, QLatin1Char('0')).left(11).toLatin1());
        QVERIFY(at >= 0 && at % 32 == 0);
        device.poke(root + at + 26, entries.mid(big + 26, 6));
    }

    DeviceWrapper wrapper(&device);
    DeviceWrapperFatPartition *fat = wrapper.fatPartition(1);
    QString error;
    QMap<QString, QByteArray> extracted;
    try {
        extracted = SecureBoot::extractFatPartitionFiles(fat, bound);
    } catch (const std::runtime_error &e) {
        error = QString::fromUtf8(e.what());
    }
    if (refused) {
        QCOMPARE(error, QStringLiteral("The boot partition's files are larger than %1 MiB together, too large for a "
                                       "signed boot image")
                            .arg(bound / MiB));
        QVERIFY(extracted.isEmpty());
    } else {
        QCOMPARE(error, QString());
        QCOMPARE(extracted.size(), 65);
        QCOMPARE(extracted.value(QStringLiteral("BIG.BIN")), QByteArray(64 * 1024, 'b'));
    }
}

void TestSecureBoot::damagedDirectoryYieldsNoFiles_data()
{
    QTest::addColumn<int>("fatBits");
    QTest::addColumn<quint32>("firstCluster"); // written into the subdirectory's entry
    QTest::addColumn<QString>("error");
    const QString invalid = QStringLiteral("Corrupt file system. Invalid cluster number in FAT table");
    for (int fatBits : {16, 32}) {
        QTest::addRow("FAT%d, subdirectory past the last cluster", fatBits) << fatBits << quint32(0x00FFFFF0) << invalid;
        QTest::addRow("FAT%d, subdirectory in reserved cluster 1", fatBits) << fatBits << quint32(1) << invalid;
    }
}

// A damaged directory makes the listing fail: the collection reports it in the log
// and returns nothing, instead of throwing at a caller it promised not to.
void TestSecureBoot::damagedDirectoryYieldsNoFiles()
{
    QFETCH(int, fatBits);
    QFETCH(quint32, firstCluster);
    QFETCH(QString, error);
    FatImage::Options options;
    options.fatBits = fatBits;
    options.partitionMiB = fatBits == 16 ? 16 : 34;
    options.sectorsPerCluster = 1;
    options.label = QStringLiteral("BOOT");
    FatImage fixture(path(QStringLiteral("damaged-%1.img").arg(fatBits)), options);
    QVERIFY2(fixture.isValid(), qPrintable(fixture.error()));
    QVERIFY(fixture.copyIn(QStringLiteral("config.txt"), "arm_64bit=1\n"));
    QVERIFY(fixture.makeDirectory(QStringLiteral("OVERLAYS")));
    QVERIFY(fixture.copyIn(QStringLiteral("OVERLAYS/A.DTBO"), QByteArray(3000, 'a')));

    const QByteArray image = fixture.readImage();
    const qsizetype entry = image.indexOf(QByteArray("OVERLAYS   \x10", 12));
    QVERIFY(entry > 0);
    BufferFileOperations device(image);
    QByteArray low(2, '\0'), high(2, '\0');
    qToLittleEndian<quint16>(quint16(firstCluster), low.data());
    qToLittleEndian<quint16>(quint16(fatBits == 32 ? firstCluster >> 16 : 0), high.data());
    device.poke(uint64_t(entry + 26), low);
    device.poke(uint64_t(entry + 20), high);

    DeviceWrapper wrapper(&device);
    DeviceWrapperFatPartition *fat = wrapper.fatPartition(1);
    QMap<QString, QByteArray> extracted{{"not", "touched"}};
    bool threw = false;
    const QString output = outputOf([&] {
        try {
            extracted = SecureBoot::extractFatPartitionFiles(fat);
        } catch (...) {
            threw = true;
        }
    });
    QVERIFY(!threw);
    QCOMPARE(extracted, (QMap<QString, QByteArray>()));
    QVERIFY2(output.contains(QStringLiteral("SecureBoot: ERROR listing files: ") + error), qPrintable(output));
}

QTEST_GUILESS_MAIN(TestSecureBoot)
#include "tst_secureboot.moc"
