// The UDisks2 road of the privileged open, against a stand-in UDisks2 service on a
// dbus-daemon of the test's own: the descriptor handed over, polkit's refusals, failures,
// and the whole road from OpenDevice in a process without rights on the device.

#include "udisks_block_opener.h"

#include "byte_pattern.h"
#include "descriptor_count.h"
#include "privatedbusdaemon.h"
#include "run_command.h"
#include "scratch_loop_device.h"

#include <QDBusConnection>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using olvn_obrel::UDisksBlockOpener;
using Outcome = olvn_obrel::UDisksBlockOpener::Outcome;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
// QtDBus keeps connections by name: initTestCase() opens this one, and the tests get it back with
// QDBusConnection(kConnectionName).
const QString kConnectionName = QStringLiteral("tavix-udisks-test");

// The helper programs are expected in the same directory as the test's own executable.
QString helperPath(const char *name)
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(name);
}

// The stand-in service, running until the object goes.
class FakeUDisks {
public:
    // Starts the service and blocks until it has printed "ready", so a test can call it straight
    // after isReady(). `device` is the one it knows, `answer` how it reacts to a request, and
    // `other` is passed on when it isn't empty.
    FakeUDisks(const PrivateDBusDaemon &bus, const QString &device, const QString &answer, const QString &other = {})
    {
        QStringList arguments{QStringLiteral("--device"), device, QStringLiteral("--answer"), answer};
        if (!other.isEmpty())
            arguments << QStringLiteral("--other") << other;
        bus.startClient(m_process, helperPath("fake_udisks_block_service"), arguments);
        // Generous: a loaded machine may take its time to start the service.
        m_ready = m_process.waitForStarted(60000);
        // Output may come in pieces, so each is appended and the whole searched: "rea" followed by
        // "dy\n" is recognised. A timeout or an early exit makes the wait return false, which ends
        // the loop with m_ready false.
        while (m_ready && !m_output.contains("ready\n")) {
            m_ready = m_process.waitForReadyRead(60000);
            m_output += m_process.readAllStandardOutput();
        }
    }
    // Waits until the process has really ended. The next test starts a service of its own on the
    // same bus, and cleanup() counts descriptors, including those that QProcess holds for this
    // one.
    ~FakeUDisks()
    {
        m_process.terminate();
        // Five seconds to end on request, then it is killed; the second wait collects the killed
        // process.
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    bool isReady() const { return m_ready; }
    // Reading empties the buffer, so a second call returns just what was written since.
    QString errors() { return QString::fromLocal8Bit(m_process.readAllStandardError()); }
    // Returns all output since the start, "ready" included, which is why callers search it with
    // contains(). The short wait lets a line arrive that the service printed while the test was
    // busy; with nothing new it costs 200 ms.
    QByteArray requests()
    {
        m_process.waitForReadyRead(200);
        m_output += m_process.readAllStandardOutput();
        return m_output;
    }

private:
    QProcess m_process;
    QByteArray m_output;
    bool m_ready = false;
};

// Compares device numbers and not names, so it holds for whatever path the descriptor was opened
// by. The S_ISBLK test is needed because st_rdev means nothing for a regular file, and two such
// values could be equal by chance.
bool sameDevice(int fd, const QString &path)
{
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::stat(QFile::encodeName(path).constData(), &named) == 0
        && S_ISBLK(opened.st_mode) && opened.st_rdev == named.st_rdev;
}

} // namespace

// Each test is framed by a descriptor count: init() notes how many are open, and cleanup()
// requires the same number after the test's local objects are gone. The bus and the named
// connection last for the whole run and are part of both counts.
class TestUDisksOpen : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void refusalsAndFailures_data();
    void refusalsAndFailures();
    void withoutServiceOrBus();
    void grantedDescriptorIsTheDevice();
    void descriptorOfAnotherDeviceIsRefused();
    void openDeviceWithoutRightsGoesThroughUDisks_data();
    void openDeviceWithoutRightsGoesThroughUDisks();

private:
    std::unique_ptr<PrivateDBusDaemon> m_bus;
    QTemporaryDir m_dir;
    int m_descriptorsBefore = 0;
};

void TestUDisksOpen::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_bus = std::make_unique<PrivateDBusDaemon>();
    // Without a bus this test fails; it isn't skipped.
    QVERIFY2(m_bus->isRunning(), qPrintable(m_bus->errorString()));
    // The returned object may go out of scope: QtDBus holds the connection under its name until
    // disconnectFromBus().
    QVERIFY(QDBusConnection::connectToBus(m_bus->address(), kConnectionName).isConnected());
    // Runs one child process before the first count, so that descriptors which a first run might
    // open for good are counted from the start and not taken for a leak.
    runCommand(QStringLiteral("true"), {});
}

void TestUDisksOpen::cleanupTestCase()
{
    // The connection is closed while its daemon is still running, and the daemon goes after it.
    QDBusConnection::disconnectFromBus(kConnectionName);
    m_bus.reset();
}

void TestUDisksOpen::init()
{
    m_descriptorsBefore = openDescriptorCount();
}

void TestUDisksOpen::cleanup()
{
    // Some descriptors may close a little later than the objects that used them, so the count is
    // given time to settle before it is compared.
    QCOMPARE(waitForDescriptorCount(m_descriptorsBefore), m_descriptorsBefore);
}

void TestUDisksOpen::refusalsAndFailures_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("asked");
    // Outcomes are kept as int in the table, and the test casts the result to match.
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("errorName");
    QTest::addColumn<int>("errorNumber"); // what the message to the user is chosen by
    const QString known = QStringLiteral("/dev/tavixfake0");
    // EACCES here and ECANCELED in the next row keep a refusal apart from a prompt that the user
    // closed.
    QTest::newRow("not authorised") << QStringLiteral("not-authorized") << known << int(Outcome::NotAuthorized)
                                    << QStringLiteral("org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain") << EACCES;
    QTest::newRow("prompt dismissed") << QStringLiteral("dismissed") << known << int(Outcome::Dismissed)
                                      << QStringLiteral("org.freedesktop.UDisks2.Error.NotAuthorizedDismissed")
                                      << ECANCELED;
    // The stand-in fails as the service does when a file system on the device is mounted.
    QTest::newRow("open failed, device busy") << QStringLiteral("failed") << known << int(Outcome::Failed)
                                              << QStringLiteral("org.freedesktop.UDisks2.Error.Failed") << EBUSY;
    // The service would grant access, but it knows /dev/tavixfake0 and is asked for
    // /dev/tavixfake1. The failure is found without a system error, so the number is 0.
    QTest::newRow("unknown device") << QStringLiteral("grant") << QStringLiteral("/dev/tavixfake1")
                                    << int(Outcome::Failed) << QStringLiteral("UDisks2 knows no block device") << 0;
}

// In every row the opener must hand back no descriptor, a message that begins with the expected
// error, and the matching errno.
void TestUDisksOpen::refusalsAndFailures()
{
    QFETCH(QString, answer);
    QFETCH(QString, asked);
    QFETCH(int, outcome);
    QFETCH(QString, errorName);
    FakeUDisks service(*m_bus, QStringLiteral("/dev/tavixfake0"), answer);
    QVERIFY2(service.isReady(), qPrintable(service.errors()));

    UDisksBlockOpener opener{QDBusConnection(kConnectionName)};
    const UDisksBlockOpener::Result result = opener.openReadWrite(asked);
    QCOMPARE(int(result.outcome), outcome);
    QVERIFY(!result.fd.isValid());
    // Just the beginning is compared, which leaves the text after the error name free.
    QVERIFY2(result.error.startsWith(errorName), qPrintable(result.error));
    QTEST(result.errorNumber, "errorNumber");
}

void TestUDisksOpen::withoutServiceOrBus()
{
    // No FakeUDisks exists in this test, so the daemon itself answers that the name has no owner.
    UDisksBlockOpener noService{QDBusConnection(kConnectionName)};
    const UDisksBlockOpener::Result unserved = noService.openReadWrite(QStringLiteral("/dev/tavixfake0"));
    QCOMPARE(unserved.outcome, Outcome::Failed);
    QVERIFY2(unserved.error.startsWith(QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")),
             qPrintable(unserved.error));

    // Asking for a name that was never connected gives a QDBusConnection that isn't connected. The
    // opener has to report that as a failure as well.
    UDisksBlockOpener noBus{QDBusConnection(QStringLiteral("tavix-no-such-connection"))};
    QCOMPARE(noBus.openReadWrite(QStringLiteral("/dev/tavixfake0")).outcome, Outcome::Failed);
}

void TestUDisksOpen::grantedDescriptorIsTheDevice()
{
    // Loop devices can't be set up everywhere; the test is skipped with the reason where they are
    // missing.
    if (const QString reason = ScratchLoopDevice::unavailableReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    ScratchLoopDevice loop(m_dir.filePath(QStringLiteral("granted.img")), 4 * kMiB);
    QVERIFY2(loop.isValid(), qPrintable(loop.error()));
    FakeUDisks service(*m_bus, loop.devicePath(), QStringLiteral("grant"));
    QVERIFY2(service.isReady(), qPrintable(service.errors()));

    UDisksBlockOpener opener{QDBusConnection(kConnectionName)};
    UDisksBlockOpener::Result result = opener.openReadWrite(loop.devicePath());
    QCOMPARE(result.outcome, Outcome::Opened);
    QVERIFY(sameDevice(result.fd.get(), loop.devicePath()));
    // F_GETFL returns the status flags along with the access mode, so the mode is masked out
    // before comparing.
    QCOMPARE(::fcntl(result.fd.get(), F_GETFL) & O_ACCMODE, O_RDWR);
    // Close-on-exec keeps child processes that the program starts later from inheriting write
    // access to the medium.
    QVERIFY(::fcntl(result.fd.get(), F_GETFD) & FD_CLOEXEC);
    // O_EXCL has to reach the service: on a block device Linux then refuses the open with EBUSY
    // while the device is in use, for example mounted.
    QVERIFY(service.requests().contains(QStringLiteral("OpenDevice rw flags=%1\n").arg(O_EXCL).toLatin1()));

    // The descriptor writes to the medium.
    const QByteArray block = patternBytes(4096, 60);
    QCOMPARE(::pwrite(result.fd.get(), block.constData(), block.size(), 0), ssize_t(block.size()));
    // Flushes the block through the loop device before the image is read below; until then it
    // could sit in the device's cache alone.
    QCOMPARE(::fsync(result.fd.get()), 0);
    result.fd.reset();
    QFile backing(loop.backingFile());
    QVERIFY(backing.open(QIODevice::ReadOnly));
    QVERIFY(backing.read(4096) == block);
}

// The service is asked for one device and hands over a descriptor of the other. Both images have
// the same size, so the size can't give the swap away; the opener has to compare the devices
// themselves and keep nothing.
void TestUDisksOpen::descriptorOfAnotherDeviceIsRefused()
{
    if (const QString reason = ScratchLoopDevice::unavailableReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    ScratchLoopDevice chosen(m_dir.filePath(QStringLiteral("chosen.img")), 4 * kMiB);
    ScratchLoopDevice other(m_dir.filePath(QStringLiteral("other.img")), 4 * kMiB);
    QVERIFY2(chosen.isValid() && other.isValid(), qPrintable(chosen.error() + other.error()));
    FakeUDisks service(*m_bus, chosen.devicePath(), QStringLiteral("other-device"), other.devicePath());
    QVERIFY2(service.isReady(), qPrintable(service.errors()));

    UDisksBlockOpener opener{QDBusConnection(kConnectionName)};
    const UDisksBlockOpener::Result result = opener.openReadWrite(chosen.devicePath());
    QCOMPARE(result.outcome, Outcome::Failed);
    QVERIFY(!result.fd.isValid());
    QCOMPARE(result.error, QStringLiteral("the descriptor is not the device asked for"));
}

// A refusal, a closed prompt and a failed open all end with exit code 1, so the printed line is
// what tells them apart. The granted row stops at "fd=" because the number varies.
void TestUDisksOpen::openDeviceWithoutRightsGoesThroughUDisks_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("printed");
    QTest::newRow("granted") << QStringLiteral("grant") << 0
                             << QStringLiteral("Successfully opened device with authorization, fd=");
    // No prompt was shown: polkit refused, and nobody cancelled anything.
    QTest::newRow("not authorised") << QStringLiteral("not-authorized") << 1 << QStringLiteral("Authorization refused\n");
    QTest::newRow("prompt dismissed") << QStringLiteral("dismissed") << 1
                                      << QStringLiteral("Authorization cancelled by user\n");
    QTest::newRow("open failed") << QStringLiteral("failed") << 1 << QStringLiteral("Authorization failed\n");
}

void TestUDisksOpen::openDeviceWithoutRightsGoesThroughUDisks()
{
    if (const QString reason = ScratchLoopDevice::unavailableReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    QFETCH(QString, answer);
    QFETCH(int, exitCode);
    QFETCH(QString, printed);
    const QString backingFile = m_dir.filePath(QStringLiteral("unprivileged.img"));
    // The rows share m_dir, so the image of the previous row is removed and each row starts with a
    // new one of zeros.
    QFile::remove(backingFile);
    {
        QFile file(backingFile); // ours, so it outlives the loop device for the check below
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(4 * kMiB));
    }
    // With sectors of 4096 bytes the range checked at the end is unaligned on both sides: it
    // starts at 1000 and stops at 1000 + 8492 = 9492, which is 1300 bytes into the third sector.
    ScratchLoopDevice loop(backingFile, 4 * kMiB, {QStringLiteral("-b"), QStringLiteral("4096")});
    QVERIFY2(loop.isValid(), qPrintable(loop.error()));
    FakeUDisks service(*m_bus, loop.devicePath(), answer);
    QVERIFY2(service.isReady(), qPrintable(service.errors()));

    // The probe gives up root, so its own exclusive open is refused and UDisks2 is asked.
    QProcess probe;
    m_bus->startClient(probe, helperPath("privileged_open_probe"), {loop.devicePath(), QStringLiteral("--as-nobody")});
    QVERIFY(probe.waitForFinished(60000));
    const QString output = QString::fromLocal8Bit(probe.readAllStandardOutput());
    const QString errors = QString::fromLocal8Bit(probe.readAllStandardError());
    // The uid line shows that the probe really runs without root. If it didn't, its own open could
    // succeed and the rest of the test would prove nothing about UDisks2.
    QVERIFY2(output.startsWith(QLatin1String("uid=65534\nOpening Linux device: ") + loop.devicePath()
                               + QLatin1String("\nDevice path detected, using Linux authorization...\n")),
             qPrintable(output + errors));
    QVERIFY2(output.contains(printed), qPrintable(output + errors));
    QCOMPARE(probe.exitCode(), exitCode);
    // Checked in the refused rows too: the outcome must come from the service's answer and not
    // from an attempt that ended earlier.
    QVERIFY(service.requests().contains(QStringLiteral("OpenDevice rw flags=%1\n").arg(O_EXCL).toLatin1()));
    // The remaining checks concern written data, and a refused probe has no descriptor to write
    // with.
    if (exitCode != 0)
        return;

    // One descriptor served the unaligned write and its read-back, with direct I/O on.
    QVERIFY2(output.contains(QLatin1String(" (direct I/O enabled)\n")), qPrintable(output));
    QVERIFY(output.endsWith(QLatin1String("roundtrip ok\n")));
    // Detached before the image is read, so that the check sees the file itself, with the loop
    // device out of the way.
    loop.detach();
    QFile backing(backingFile);
    QVERIFY(backing.open(QIODevice::ReadOnly));
    QVERIFY(backing.seek(1000));
    // 8492 bytes from offset 1000 touch three sectors: the end of the first, the whole second and
    // the start of the third.
    QVERIFY(backing.read(2 * 4096 + 300) == patternBytes(2 * 4096 + 300, 77));
}

QTEST_GUILESS_MAIN(TestUDisksOpen)
#include "test_udisksopen.moc"
