// Telling disks apart behind one path: the comparison of two identities, and
// the identity of an opened descriptor against the one sysfs gives for the
// same disk (the drive list reads sysfs, the write checks the descriptor).
#include "diskidentity.h"
#include "scratch_loop_device.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using olvn_obrel::DeviceNumber;
using olvn_obrel::DiskIdentity;

namespace {

// The reference disk that the mismatch rows copy and then alter, so the field names a row expects
// follow from the lines that change it. It sets all the compared fields but the backing file, so a
// comparison against it never expects that one to be named.
DiskIdentity card()
{
    DiskIdentity id;
    id.number = DeviceNumber{8, 16};
    id.size = 31914983424ULL;
    id.diskSeq = 14;
    id.model = "Generic STORAGE DEVICE";
    id.serial = "000000001206";
    return id;
}

// A descriptor closed when it goes.
struct Fd {
    int fd = -1;
    // Closing in the destructor matters because a failed QVERIFY or QCOMPARE returns from the test
    // at once, skipping any close written further down.
    ~Fd()
    {
        // A failed open leaves -1 here, and then there is nothing to close.
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

// Needed to put a DiskIdentity into a test table column and fetch it back. The macro specialises a
// Qt template, so it has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(DiskIdentity)

class TestDiskIdentity : public QObject
{
    Q_OBJECT

private slots:
    // The third column joins the expected field names with '|'. Their order does not matter,
    // because mismatch() looks for each name by itself, but their number does.
    void mismatch_data()
    {
        QTest::addColumn<DiskIdentity>("expected");
        QTest::addColumn<DiskIdentity>("actual");
        QTest::addColumn<QString>("differs"); // the fields named, empty: the same disk

        const DiskIdentity same = card();
        QTest::newRow("same disk") << card() << same << "";

        // Device number, size, model and serial all stay equal, as with a card swapped in one
        // reader; the disk sequence going from 14 to 15 is the sole clue.
        DiskIdentity newCard = card();
        newCard.diskSeq = 15;
        QTest::newRow("another card, same reader and size") << card() << newCard << "disk sequence";

        DiskIdentity bigger = card();
        bigger.size *= 2;
        bigger.diskSeq = 15;
        QTest::newRow("another card of another size") << card() << bigger << "size|disk sequence";

        DiskIdentity otherNode = card();
        otherNode.number = DeviceNumber{8, 32};
        QTest::newRow("path now leads to another device") << card() << otherNode << "device number";

        // Built from an empty identity rather than from card(), so sequence, model and serial are
        // unknown on both sides and the backing file alone can differ.
        DiskIdentity loop;
        loop.number = DeviceNumber{7, 3};
        loop.size = 64 << 20;
        loop.backingFile = "/var/tmp/a.img";
        DiskIdentity otherImage = loop;
        otherImage.backingFile = "/var/tmp/b.img";
        QTest::newRow("loop device over another image") << loop << otherImage << "backing file";

        // What the expectation does not know is not held against the disk...
        DiskIdentity sizeOnly;
        sizeOnly.size = card().size;
        QTest::newRow("only the size known") << sizeOnly << card() << "";
        DiskIdentity nothingKnown;
        QTest::newRow("nothing known") << nothingKnown << card() << "";

        // ...but what it knows must be there on the disk.
        DiskIdentity unreadable = card();
        // Number, size and model still agree, so exactly the two cleared fields have to be named.
        unreadable.diskSeq.reset();
        unreadable.serial.clear();
        QTest::newRow("known fields missing on the disk") << card() << unreadable << "disk sequence|serial";
        // sizeOnly took its size from card(), so size matches and is left out of the list; the
        // other four known fields are absent on the actual side.
        QTest::newRow("regular file instead of the disk") << card() << sizeOnly
                                                          << "device number|disk sequence|model|serial";
    }

    void mismatch()
    {
        QFETCH(DiskIdentity, expected);
        QFETCH(DiskIdentity, actual);
        QFETCH(QString, differs);

        const QString text = QString::fromStdString(olvn_obrel::DiskIdentityMismatch(expected, actual));
        // Fails in both directions: a difference reported for the same disk, and a real difference
        // that went unreported.
        QCOMPARE(text.isEmpty(), differs.isEmpty());
        // Without SkipEmptyParts an empty string would split into one empty field, and the "same
        // disk" rows would count one field instead of none.
        const QStringList fields = differs.split(QLatin1Char('|'), Qt::SkipEmptyParts);
        for (const QString &field : fields)
            QVERIFY2(text.contains(field), qPrintable(text));
        // The message separates its entries with semicolons, so n fields give n - 1 of them:
        // "size|disk sequence" expects one. This catches a surplus field, which the contains()
        // checks above would let through.
        QCOMPARE(text.count(QLatin1Char(';')), fields.isEmpty() ? 0 : fields.size() - 1);
    }

    void descriptorsThatAreNoDisk()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("target.img")));
        Fd file{::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
        QVERIFY(file.fd >= 0);
        // 12345 is no multiple of 512, so a size rounded to whole sectors would not pass the
        // comparison below.
        QCOMPARE(::ftruncate(file.fd, 12345), 0);
        const auto id = olvn_obrel::ReadOpenedDiskIdentity(file.fd);
        QVERIFY(id);
        QCOMPARE(id->size, uint64_t(12345));
        // A regular file yields an identity with a size but without device number or disk
        // sequence, which is what lets the comparison tell it from a disk.
        QVERIFY(!id->number);
        QVERIFY(!id->diskSeq);

        int pipeFds[2];
        QCOMPARE(::pipe(pipeFds), 0);
        // Both ends get their owner before the next check, which may leave the function early.
        Fd readEnd{pipeFds[0]}, writeEnd{pipeFds[1]};
        QVERIFY(!olvn_obrel::ReadOpenedDiskIdentity(readEnd.fd));
        QVERIFY(!olvn_obrel::ReadOpenedDiskIdentity(-1));

        const auto byPath = olvn_obrel::ReadDiskIdentityAtPath(path.toStdString());
        QVERIFY(byPath);
        // Path and descriptor lead to the same file, so the two ways of reading must agree in all
        // compared fields.
        QCOMPARE(*byPath, *id);
        QVERIFY(!olvn_obrel::ReadDiskIdentityAtPath(dir.filePath(QStringLiteral("missing")).toStdString()));
        // A directory exists and can be named, yet it gives no identity, just like the missing
        // path before it.
        QVERIFY(!olvn_obrel::ReadDiskIdentityAtPath(dir.path().toStdString()));
    }

    // The descriptor of a loop device and its sysfs entry describe the same
    // disk; a second loop device over another image is told apart.
    void openedLoopDeviceMatchesItsSysfsEntry()
    {
        const QString reason = ScratchLoopDevice::unavailableReason();
        if (!reason.isEmpty())
            QSKIP(qPrintable(reason));
        // Declared before the two devices, so it is destroyed after them and the images outlive
        // the loop devices that use them.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        ScratchLoopDevice a(dir.filePath(QStringLiteral("identity-a.img")), 8 << 20);
        // Both images have the same 8 MiB, so size cannot tell the devices apart and the last
        // checks rest on backing file and device number.
        ScratchLoopDevice b(dir.filePath(QStringLiteral("identity-b.img")), 8 << 20);
        QVERIFY2(a.isValid(), qPrintable(a.error()));
        QVERIFY2(b.isValid(), qPrintable(b.error()));

        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(a.devicePath()).constData(), &st), 0);
        // The major:minor entry is a symbolic link; resolving it gives the real sysfs directory of
        // the device.
        const QString sysfsDir = QFileInfo(QStringLiteral("/sys/dev/block/%1:%2")
                                               .arg(::major(st.st_rdev))
                                               .arg(::minor(st.st_rdev)))
                                     .canonicalFilePath();
        const DiskIdentity listed = olvn_obrel::ReadDiskIdentity(sysfsDir.toStdString());
        // The expected path is resolved as well, since the temporary directory may itself be
        // reached through a symbolic link.
        QCOMPARE(listed.backingFile, QFileInfo(a.backingFile()).canonicalFilePath().toStdString());
        QCOMPARE(listed.size, uint64_t(8 << 20));

        Fd opened{::open(QFile::encodeName(a.devicePath()).constData(), O_RDONLY | O_CLOEXEC)};
        QVERIFY(opened.fd >= 0);
        const auto fromFd = olvn_obrel::ReadOpenedDiskIdentity(opened.fd);
        QVERIFY(fromFd);
        // The extra parentheses keep the macro from splitting its arguments at the comma inside
        // the braces.
        QCOMPARE(fromFd->number, (DeviceNumber{::major(st.st_rdev), ::minor(st.st_rdev)}));
        QCOMPARE(*fromFd, listed);
        QCOMPARE(olvn_obrel::DiskIdentityMismatch(listed, *fromFd), std::string());
        // The node's path, before anything is opened, leads to the same disk.
        QCOMPARE(olvn_obrel::ReadDiskIdentityAtPath(a.devicePath().toStdString()), std::optional(listed));

        Fd other{::open(QFile::encodeName(b.devicePath()).constData(), O_RDONLY | O_CLOEXEC)};
        QVERIFY(other.fd >= 0);
        const QString differs = QString::fromStdString(
            olvn_obrel::DiskIdentityMismatch(listed, olvn_obrel::ReadOpenedDiskIdentity(other.fd).value()));
        QVERIFY2(differs.contains(QLatin1String("backing file")), qPrintable(differs));
        QVERIFY2(differs.contains(QLatin1String("device number")), qPrintable(differs));
    }
};

// Runs the slots without a GUI. The moc include after it is needed because the Q_OBJECT class is
// defined in a .cpp file.
QTEST_GUILESS_MAIN(TestDiskIdentity)
#include "test_diskidentity.moc"
