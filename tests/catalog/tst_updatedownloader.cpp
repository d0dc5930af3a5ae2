// The update downloader against the loopback server: where the installer lands, how
// each kind of ending looks, that nothing is left behind, and the hand-over to the desktop.

#include "testcertificateauthority.h"
#include "testhttpserver.h"
#include "updatedownloader.h"

#include <QDesktopServices>
#include <QDirIterator>
#include <QFileInfo>
#include <QNetworkReply>
#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

using namespace tavix::testing;
using namespace std::chrono_literals;

namespace {

// Each byte depends on its position, so lost, repeated or swapped blocks show up in a comparison.
// The i * 31 part alone repeats every 256 bytes; i / 4093 shifts it by one every 4093 bytes. Byte
// 9 is 279 & 0xff = 23, and byte 4096 is 1 where byte 0 is 0, so even a missing block of 4096
// bytes is noticed.
QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + i / 4093) & 0xff);
    return bytes;
}

// The network layer reports progress at most every 100 ms or so, dropping reports in
// between. To have the downloader see exactly `bytes`, the server pauses one byte short
// (so the next report is due), sends that byte, and pauses again.
QList<TestHttpResponse::Stall> progressPoint(qint64 bytes, std::chrono::milliseconds hold = 700ms)
{
    // Each entry is a byte count and the pause taken there. progressPoint(200000, never) sends
    // 199999 bytes, waits 400 ms, sends one more and then stays silent, so a body of 500000 bytes
    // rests at exactly 40%. The default hold leaves the polling checks time to read the status
    // before more data changes it. `bytes` has to be at least 1.
    return {{bytes - 1, 400ms}, {bytes, hold}};
}

// Stands in for the desktop: records what it was asked to open.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    // Kept in call order with repeats, so the size also tells how often the desktop was asked.
    QList<QUrl> opened;
public Q_SLOTS:
    // QDesktopServices finds this by the name "open" that install() passes to setUrlHandler(), so
    // it has to stay a slot with this name and a single QUrl parameter.
    void open(const QUrl &url) { opened.append(url); }
};

// Holds file sizes to a limit while it lives, so writes fail as on a full disk.
class FileSizeLimit
{
public:
    // The limit belongs to the whole process, not to one file: while the object lives, everything
    // the test writes to disk is held to it. Keep its scope as short as the writes that are meant
    // to fail.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        // Ignored before the limit is lowered, so that no write can meet the new limit while the
        // default action, which ends the process, is still in place. With the signal ignored,
        // write() returns EFBIG instead.
        m_previousHandler = std::signal(SIGXFSZ, SIG_IGN); // a failed write, not a killed process
        rlimit limit = m_saved;
        // Only the soft limit changes. The hard limit stays as it was, which is what lets an
        // unprivileged process raise the soft one again in the destructor.
        limit.rlim_cur = bytes;
        // setrlimit() refuses a soft limit above the hard one; the caller then sees isActive()
        // return false and can skip the test.
        m_active = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // Undoes the constructor in reverse: first the limit goes back up, then the signal gets its
    // old handler. The other way round there would be a moment when a write could kill the
    // process. As a destructor it also runs when a failed QVERIFY or a QSKIP leaves the scope
    // early.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_previousHandler);
    }
    bool isActive() const { return m_active; }

private:
    rlimit m_saved{};
    void (*m_previousHandler)(int) = nullptr;
    bool m_active = false;
};

} // namespace

// Tests of one downloader each against two servers that are shared by the whole run, one plain and
// one with TLS. Qt Test calls the private slots: initTestCase() once, init() and cleanup() around
// every test and every data row, and each _data() slot before the test it feeds. The plain private
// methods are helpers and are not run as tests. Because init() gives each test an empty temporary
// location, a test can compare the complete contents of that location.
class UpdateDownloaderTest : public QObject
{
    Q_OBJECT

private:
    // Every file and directory under the temporary location, relative to it.
    QStringList temporaryContents() const
    {
        // Hidden entries are included so that a leftover with a leading dot cannot go unnoticed. A
        // finished download accounts for two entries, its directory and the file in it.
        QStringList entries;
        QDirIterator it(m_temp->path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            entries << QDir(m_temp->path()).relativeFilePath(it.next());
        // The iterator promises no order; sorting makes the list comparable.
        entries.sort();
        return entries;
    }

    // Starts a download and waits for its end; true when it completed.
    bool runDownload(UpdateDownloader &downloader, const QString &url)
    {
        // Both spies have to exist before download() is called, because a refused address reports
        // its error from inside that call.
        QSignalSpy complete(&downloader, &UpdateDownloader::downloadComplete);
        QSignalSpy failed(&downloader, &UpdateDownloader::downloadError);
        downloader.download(url);
        // Not running right after the call means the download was refused or could not open its
        // file; there is no later signal to wait for.
        if (!downloader.downloading())
            return false;
        if (!QTest::qWaitFor([&] { return complete.size() + failed.size() > 0; }, 20000))
            return false;
        // False covers a refusal, a time-out of the wait and a reported failure alike. A test that
        // needs to tell them apart keeps its own spy on downloadError, as failures() does.
        return complete.size() == 1 && failed.isEmpty();
    }

    // A failing check in here is recorded but returns only from this helper, and the calling test
    // carries on with its next line.
    void checkFailedState(const UpdateDownloader &downloader)
    {
        QVERIFY(!downloader.downloading());
        QVERIFY(downloader.downloadedFilePath().isEmpty());
        QCOMPARE(downloader.progress(), 0.0);
        // Holds only for tests that put nothing of their own into the temporary location.
        QCOMPARE(temporaryContents(), QStringList()); // no file, no directory left behind
    }

    // Replaced for every test, which also deletes whatever the test before left in it.
    std::unique_ptr<QTemporaryDir> m_temp;
    TestHttpServer m_server;
    TestCertificateAuthority m_authority;
    TestHttpServer m_tlsServer;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_authority.isValid(), qPrintable(m_authority.errorString()));
        // Has to come before the first HTTPS download: the certificate of m_tlsServer is issued by
        // this authority, and the downloader would otherwise end with a certificate error. If a
        // check in this function fails, Qt Test runs none of the tests.
        m_authority.trustInProcess();
        QVERIFY(m_server.start());
        QVERIFY(m_tlsServer.startTls(m_authority));
    }

    void init()
    {
        m_temp = std::make_unique<QTemporaryDir>();
        QVERIFY(m_temp->isValid());
        // On Unix, QDir::tempPath() reads TMPDIR at each call, so this moves the downloader's
        // files into m_temp. Setting it for every test also undoes the change made by
        // failedOpenKeepsThePreviousInstaller().
        qputenv("TMPDIR", QFile::encodeName(m_temp->path()));
        // The servers keep running between tests. Without this, answers would carry over, and
        // checks such as requests().size() or requests().at(0) would count the requests of earlier
        // tests.
        m_server.clearResponses();
        m_server.clearRequests();
        m_tlsServer.clearResponses();
        m_tlsServer.clearRequests();
    }

    void cleanup()
    {
        // Runs after the test function has returned, so its downloader is already destroyed and
        // has had its chance to remove its files.
        m_temp.reset();
    }

    void initialState()
    {
        UpdateDownloader downloader;
        QCOMPARE(downloader.statusText(), QStringLiteral("Ready"));
        QVERIFY(!downloader.downloading());
        QCOMPARE(downloader.progress(), 0.0);
        QVERIFY(downloader.downloadedFilePath().isEmpty());
    }

    // The name comes from the URL's last segment, unless it could be anything but a
    // plain name inside our own directory.
    void savedName_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain name") << QByteArray("/dl/TavixObrel-1.3.0.deb") << "TavixObrel-1.3.0.deb";
        QTest::newRow("query left out") << QByteArray("/dl/setup.deb?token=abc&x=1") << "setup.deb";
        // The name is percent-decoded as UTF-8: %20 becomes a space, and the three bytes E7 8B 97
        // become one character.
        QTest::newRow("decoded name") << QByteArray("/dl/Tavix%20Obrel%20%E7%8B%97.deb") << QString::fromUtf8("Tavix Obrel 狗.deb");
        QTest::newRow("empty last segment") << QByteArray("/dl/") << "TavixObrel-latest.deb";
        // Decoding happens after the URL was split, so this question mark is part of the name and
        // does not begin a query. Such a name is replaced by the fallback as a whole, not
        // repaired.
        QTest::newRow("encoded question mark") << QByteArray("/dl/a%3Fb.deb") << "TavixObrel-latest.deb";
        // As sent, this is a single segment without a slash. Only decoding turns it into
        // ../../escaped.deb, so the name has to be judged after decoding.
        QTest::newRow("encoded separators") << QByteArray("/dl/..%2F..%2Fescaped.deb") << "TavixObrel-latest.deb";
        QTest::newRow("absolute path") << QByteArray("/dl/%2Ftmp%2Fescaped.deb") << "TavixObrel-latest.deb";
        // System calls end a path at the NUL, so the file on disk would be called a.deb while the
        // string still ends in .txt.
        QTest::newRow("encoded NUL") << QByteArray("/dl/a.deb%00.txt") << "TavixObrel-latest.deb";
        QTest::newRow("dot-dot") << QByteArray("/dl/%2E%2E") << "TavixObrel-latest.deb";
        QTest::newRow("hidden file") << QByteArray("/dl/.bashrc") << "TavixObrel-latest.deb";
    }

    void savedName()
    {
        QFETCH(QByteArray, path);
        QFETCH(QString, name);
        const QByteArray body = pattern(70000);
        // One handler answers whatever path is asked for, so the rows need no registered response
        // each. The body is captured by value because the server calls the handler later, from the
        // event loop.
        m_server.setHandler([body](const TestHttpRequest &) {
            TestHttpResponse response;
            response.body = body;
            return response;
        });

        UpdateDownloader downloader;
        QVERIFY(runDownload(downloader, m_server.url(path).toString()));
        const QString file = downloader.downloadedFilePath();
        const QFileInfo info(file);
        QCOMPARE(info.fileName(), name);
        // In a directory of our own, made for this download, directly in the temporary location.
        const QFileInfo directory(info.absolutePath());
        // The parent of the download's directory is the temporary location itself, so the name has
        // led neither deeper nor out of it.
        QCOMPARE(directory.absolutePath(), QFileInfo(m_temp->path()).absoluteFilePath());
        QVERIFY(directory.fileName().startsWith(QStringLiteral("TavixObrel-update-")));
        // The mask keeps the group and other bits only; an empty result means that no other user
        // can list, enter or change the directory.
        QCOMPARE(directory.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                                            | QFile::WriteOther | QFile::ExeOther),
                 QFile::Permissions());
        // The directory and the installer. A partial file left next to it would make three.
        QCOMPARE(temporaryContents().size(), 2);
        QFile saved(file);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QVERIFY(saved.readAll() == body);
        QCOMPARE(m_server.requests().at(0).header("User-Agent"), QByteArray("Tavix Obrel/1.2.0"));
    }

    // A link planted in the shared temporary directory under the installer's name
    // receives nothing.
    void plantedLinkIsNotFollowed()
    {
        QTemporaryDir elsewhere;
        const QString victim = elsewhere.filePath(QStringLiteral("victim"));
        QFile victimFile(victim);
        QVERIFY(victimFile.open(QIODevice::WriteOnly));
        victimFile.write("untouched");
        victimFile.close();
        // The link carries the name that the URL will give the installer, and the next one the
        // fallback name. If the downloader opened either directly in the temporary location,
        // writing would go through the link and replace the victim's text.
        QVERIFY(QFile::link(victim, m_temp->filePath(QStringLiteral("setup.deb"))));
        QVERIFY(QFile::link(victim, m_temp->filePath(QStringLiteral("TavixObrel-latest.deb"))));
        m_server.setResponse("/setup.deb", TestHttpResponse::text(200, "installer"));

        UpdateDownloader downloader;
        QVERIFY(runDownload(downloader, m_server.url("/setup.deb").toString()));
        QVERIFY(victimFile.open(QIODevice::ReadOnly));
        QCOMPARE(victimFile.readAll(), QByteArray("untouched"));
        QVERIFY(!QFileInfo(downloader.downloadedFilePath()).isSymLink());
    }

    // Without a size the status counts megabytes and the progress waits for the end.
    void unknownLength()
    {
        TestHttpResponse response;
        // The chunked body announces no length. It rests at 5 * 1048576 = 5242880 bytes, which the
        // status shows as 5.0 MB, so a megabyte here is 1048576 bytes. The 300000 bytes after that
        // keep the download running while the text is checked.
        response.body = pattern(5 * 1048576 + 300000);
        response.framing = TestHttpResponse::Framing::Chunked;
        response.stalls = progressPoint(5 * 1048576);
        m_server.setResponse("/u.deb", response);

        UpdateDownloader downloader;
        QSignalSpy progress(&downloader, &UpdateDownloader::progressChanged);
        QSignalSpy complete(&downloader, &UpdateDownloader::downloadComplete);
        downloader.download(m_server.url("/u.deb").toString());
        QTRY_COMPARE_WITH_TIMEOUT(downloader.statusText(), QStringLiteral("Downloading... 5.0 MB"), 10000);
        QCOMPARE(downloader.progress(), 0.0);
        QVERIFY(complete.wait(10000));
        QCOMPARE(downloader.progress(), 1.0);
        // The single change is the step from 0 to 1 at the end; reports without a total must not
        // emit it.
        QCOMPARE(progress.size(), 1);
        QCOMPARE(downloader.statusText(), QStringLiteral("Download complete"));
        QCOMPARE(QFileInfo(downloader.downloadedFilePath()).size(), response.body.size());
    }

    // With a size the percentage is cut, never rounded: one byte short is still 99.
    void knownLengthPercentage()
    {
        TestHttpResponse response;
        response.body = pattern(1000000);
        // At 999999 of 1000000 bytes the share is 99.9999%. Cutting gives 99, while rounding would
        // show 100% with a byte still missing.
        response.stalls = progressPoint(999999);
        m_server.setResponse("/k.deb", response);

        UpdateDownloader downloader;
        QSignalSpy complete(&downloader, &UpdateDownloader::downloadComplete);
        downloader.download(m_server.url("/k.deb").toString());
        // Set inside download() itself: no event has been processed yet, so no percentage can be
        // known.
        QCOMPARE(downloader.statusText(), QStringLiteral("Downloading..."));
        QTRY_COMPARE_WITH_TIMEOUT(downloader.statusText(), QStringLiteral("Downloading... 99%"), 10000);
        QVERIFY(downloader.progress() > 0.99 && downloader.progress() < 1.0);
        QVERIFY(complete.wait(10000));
        QCOMPARE(complete.at(0).at(0).toString(), downloader.downloadedFilePath());
        // The end sets 1 through the same 0.001 rule, so 0.999999 may stay.
        QVERIFY(qAbs(downloader.progress() - 1.0) <= 0.001);
    }

    // A pause shorter than the time-out is only a pause.
    void briefStallCompletes()
    {
        TestHttpResponse response;
        response.body = pattern(300000);
        // The pause of 600 ms after 100000 bytes stays well below the 3 s set below, and the
        // remaining 200000 bytes still have to arrive.
        response.stalls = {{100000, 600ms}};
        m_server.setResponse("/s.deb", response);
        UpdateDownloader downloader;
        downloader.setTransferTimeout(3s);
        QVERIFY(runDownload(downloader, m_server.url("/s.deb").toString()));
        QCOMPARE(QFileInfo(downloader.downloadedFilePath()).size(), 300000);
    }

    // Every way a download can fail ends alike: the reason in the status and the error
    // signal, and nothing left on disk.
    void failures_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QString>("reasonPattern");
        // No response is registered for this path; the server's own 404 is what is tested.
        QTest::newRow("404") << QByteArray("/missing.deb") << "server replied: Not Found$";
        QTest::newRow("500") << QByteArray("/broken.deb") << "server replied: Internal Server Error$";
        QTest::newRow("silent server") << QByteArray("/silent.deb") << "^No data received for 1 seconds$";
        // The wording for a broken connection comes from the network layer, so the row asks only
        // that there is a reason at all.
        QTest::newRow("dropped connection") << QByteArray("/dropped.deb") << ".+";
        QTest::newRow("https to http redirect") << QByteArray("/down.deb") << "^Insecure redirect refused: http://127\\.0\\.0\\.1";
        // Linux connects 0.0.0.0 to this machine: a request would reach the plain server.
        QTest::newRow("redirect to http on another host")
            << QByteArray("/foreign.deb")
            << "^Refused download address http://0\\.0\\.0\\.0:\\d+/plain\\.deb: installers are only downloaded over HTTPS\\.$";
    }

    void failures()
    {
        QFETCH(QByteArray, path);
        QFETCH(QString, reasonPattern);
        // Every row sets up all the responses, and `path` picks the one that is used.
        m_tlsServer.setResponse("/broken.deb", TestHttpResponse::text(500, "oops"));
        TestHttpResponse silent;
        silent.body = pattern(400000);
        // After 150000 of 400000 bytes nothing more comes, but the connection stays open. Only the
        // transfer time-out can end this download.
        silent.stalls = {{150000, TestHttpResponse::never}};
        m_tlsServer.setResponse("/silent.deb", silent);
        TestHttpResponse dropped;
        dropped.body = pattern(400000);
        dropped.dropAfterBytes = 123456;
        m_tlsServer.setResponse("/dropped.deb", dropped);
        m_tlsServer.setResponse("/down.deb", TestHttpResponse::redirect(302, m_server.url("/plain.deb").toEncoded()));
        // The expected message ends the address at plain.deb, so the query with its token must not
        // appear in the error text or the status.
        m_tlsServer.setResponse("/foreign.deb", TestHttpResponse::redirect(
                                                    302, "http://0.0.0.0:" + QByteArray::number(m_server.port())
                                                             + "/plain.deb?token=secret"));
        m_server.setResponse("/plain.deb", TestHttpResponse::text(200, "installer over plain http"));

        UpdateDownloader downloader;
        // Keeps the silent row short and is the number its expected message names.
        downloader.setTransferTimeout(1s);
        QSignalSpy errors(&downloader, &UpdateDownloader::downloadError);
        QVERIFY(!runDownload(downloader, m_tlsServer.url(path).toString()));
        // Separates a reported failure from a wait that ran out, since runDownload() returns false
        // for both. Exactly one signal also means that the failure is not announced twice.
        QCOMPARE(errors.size(), 1);
        const QString reason = errors.at(0).at(0).toString();
        QVERIFY2(QRegularExpression(reasonPattern).match(reason).hasMatch(), qPrintable(reason));
        QCOMPARE(downloader.statusText(), QStringLiteral("Download failed: %1").arg(reason));
        checkFailedState(downloader);
        QVERIFY(m_server.requests().isEmpty()); // the plain address was never asked
    }

    // Redirects are followed while they stay as safe as the rule for the first address.
    void redirects_data()
    {
        QTest::addColumn<bool>("startTls");
        QTest::addColumn<bool>("targetTls");
        QTest::addColumn<bool>("followed");
        // Only the step from HTTPS down to HTTP is refused, even when the target is loopback.
        // Plain HTTP on loopback is accepted as a start, and from there both kinds of target are.
        QTest::newRow("https to https") << true << true << true;
        QTest::newRow("loopback http to https") << false << true << true;
        QTest::newRow("loopback http to loopback http") << false << false << true;
        QTest::newRow("https to loopback http") << true << false << false;
    }

    void redirects()
    {
        QFETCH(bool, startTls);
        QFETCH(bool, targetTls);
        QFETCH(bool, followed);
        // Both references may name the same server. The paths /latest and /final/setup.deb differ,
        // so setting one response does not replace the other.
        TestHttpServer &start = startTls ? m_tlsServer : m_server;
        TestHttpServer &target = targetTls ? m_tlsServer : m_server;
        target.setResponse("/final/setup.deb", TestHttpResponse::text(200, "installer"));
        start.setResponse("/latest", TestHttpResponse::redirect(307, target.url("/final/setup.deb").toEncoded()));

        UpdateDownloader downloader;
        QCOMPARE(runDownload(downloader, start.url("/latest").toString()), followed);
        if (followed) {
            // The name is the one of the address asked for, as the dialog knows it.
            QCOMPARE(QFileInfo(downloader.downloadedFilePath()).fileName(), QStringLiteral("latest"));
        } else {
            checkFailedState(downloader);
        }
    }

    void refusedAddresses_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("message");
        const QString insecure = QStringLiteral("Refused download address %1: installers are only downloaded over HTTPS.");
        const QString invalid = QStringLiteral("Invalid URL: %1");
        QTest::newRow("plain http elsewhere") << "http://updates.example.net/setup.deb" << insecure;
        QTest::newRow("plain http to a private address") << "http://10.0.0.1/setup.deb" << insecure;
        // Although Linux connects this address to the local machine, it does not count as loopback
        // for the exception to the HTTPS rule.
        QTest::newRow("plain http to 0.0.0.0") << "http://0.0.0.0/setup.deb" << insecure;
        // The exception for loopback covers HTTP only, not the address with just any scheme.
        QTest::newRow("other scheme") << "ftp://127.0.0.1/setup.deb" << insecure;
        QTest::newRow("local file") << "file:///etc/passwd" << insecure;
        QTest::newRow("no scheme") << "setup.deb" << invalid;
        QTest::newRow("https without a host") << "https:///setup.deb" << invalid;
        QTest::newRow("empty") << "" << invalid;
    }

    // Nothing is asked for, and nothing is made in the temporary directory; the text
    // says why: an address that is not one, or one that is not secure.
    void refusedAddresses()
    {
        QFETCH(QString, url);
        QFETCH(QString, message);
        UpdateDownloader downloader;
        QSignalSpy errors(&downloader, &UpdateDownloader::downloadError);
        downloader.download(url);
        // No event is processed between the call and these checks, so the refusal, its text and
        // its signal all have to happen inside download().
        QCOMPARE(downloader.statusText(), message.arg(url));
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), downloader.statusText());
        QVERIFY(!downloader.downloading());
        QCOMPARE(temporaryContents(), QStringList());
    }

    // A download that cannot open its file does not start, and the installer of the
    // download before stays, with the path that names it.
    void failedOpenKeepsThePreviousInstaller()
    {
        m_server.setResponse("/setup.deb", TestHttpResponse::text(200, "installer"));
        UpdateDownloader downloader;
        QVERIFY(runDownload(downloader, m_server.url("/setup.deb").toString()));
        const QString installer = downloader.downloadedFilePath();

        // A temporary location that is a plain file: nothing can be made below it.
        const QString blocked = m_temp->filePath(QStringLiteral("not-a-directory"));
        QFile plain(blocked);
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        // Changed only after the first installer is in place, so the second attempt alone meets
        // the blocked location.
        qputenv("TMPDIR", QFile::encodeName(blocked));
        QSignalSpy errors(&downloader, &UpdateDownloader::downloadError);
        // Created after the first download, so it counts only what the second attempt does. A path
        // that was cleared and then set back would show here, even though the final value is the
        // same.
        QSignalSpy pathChanged(&downloader, &UpdateDownloader::downloadedFilePathChanged);
        downloader.download(m_server.url("/setup.deb").toString());
        const QString message = QStringLiteral("Cannot open file for writing: %1/setup.deb").arg(blocked);
        QCOMPARE(downloader.statusText(), message);
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), message);
        QCOMPARE(pathChanged.size(), 0);
        QCOMPARE(downloader.downloadedFilePath(), installer);
        QVERIFY(!downloader.downloading());
        // The progress still belongs to the installer that was kept; a start that fails must not
        // reset it.
        QCOMPARE(downloader.progress(), 1.0);
        QFile kept(installer);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("installer"));
        // The one request is that of the first download: the file is opened before the server is
        // asked.
        QCOMPARE(m_server.requests().size(), 1);
    }

    // A disk that refuses more bytes ends the download as a failure with the file's own
    // error, not as a complete installer and not as a cancel.
    void fullDisk()
    {
        TestHttpResponse response;
        response.body = pattern(2 * 1048576);
        m_server.setResponse("/big.deb", response);

        UpdateDownloader downloader;
        QSignalSpy errors(&downloader, &UpdateDownloader::downloadError);
        QSignalSpy complete(&downloader, &UpdateDownloader::downloadComplete);
        {
            // The limit is 262144 bytes against a body of 2097152, so a write fails partway. The
            // block ends the limit before the results are checked, and checks that print or write
            // are not affected by it.
            FileSizeLimit limit(256 * 1024);
            if (!limit.isActive())
                QSKIP("cannot limit the file size of this process");
            downloader.download(m_server.url("/big.deb").toString());
            QVERIFY(QTest::qWaitFor([&] { return !downloader.downloading(); }, 20000));
        }
        QCOMPARE(complete.size(), 0);
        QCOMPARE(errors.size(), 1);
        // This is the system's text for EFBIG, the error of a write past RLIMIT_FSIZE.
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("File too large"));
        QCOMPARE(downloader.statusText(), QStringLiteral("Download failed: File too large"));
        checkFailedState(downloader);
    }

    // An installer past the size limit ends the download there, with the reason, and
    // leaves nothing behind; the server could send little more than that.
    void oversizeInstaller_data()
    {
        QTest::addColumn<int>("framing");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("completes");
        constexpr qint64 limit = 1048576;
        // Neither chunked nor close-delimited framing announces a size, so the downloader has to
        // count what arrives. The last row pins the boundary: 1048576 bytes are accepted, 1048577
        // are not.
        QTest::newRow("without end") << int(TestHttpResponse::Framing::Chunked) << qint64(256) * limit << false;
        QTest::newRow("one byte past the limit") << int(TestHttpResponse::Framing::CloseDelimited) << limit + 1 << false;
        QTest::newRow("exactly the limit") << int(TestHttpResponse::Framing::ContentLength) << limit << true;
    }

    void oversizeInstaller()
    {
        QFETCH(int, framing);
        QFETCH(qint64, size);
        QFETCH(bool, completes);
        TestHttpResponse response;
        response.framing = TestHttpResponse::Framing(framing);
        // Only a size is given, so the row of 256 MiB needs no array of that length in the test.
        response.fillBytes = size;
        m_server.setResponse("/huge.deb", response);

        UpdateDownloader downloader;
        downloader.setSizeLimit(1048576);
        QSignalSpy errors(&downloader, &UpdateDownloader::downloadError);
        QCOMPARE(runDownload(downloader, m_server.url("/huge.deb").toString()), completes);
        if (completes) {
            QCOMPARE(QFileInfo(downloader.downloadedFilePath()).size(), size);
            return;
        }
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("The installer is too large: more than 1048576 bytes."));
        QCOMPARE(downloader.statusText(), QStringLiteral("Download failed: The installer is too large: more than 1048576 bytes."));
        checkFailedState(downloader);
        // The bound is a quarter of the 256 MiB offered. It leaves room for data already in socket
        // buffers when the downloader stops, but fails if the whole body is read and thrown away.
        QVERIFY2(m_server.bodyBytesSent() < 64 * 1048576, qPrintable(QString::number(m_server.bodyBytesSent())));
    }

    // Whatever the reply still emits once its download has ended (as the network layer
    // does: a progress report in the same call as the data that ended it) changes nothing.
    void endedDownloadStaysEnded_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::newRow("complete") << "complete";
        QTest::newRow("failed") << "failed";
        QTest::newRow("cancelled") << "cancelled";
    }

    void endedDownloadStaysEnded()
    {
        QFETCH(QString, ending);
        TestHttpResponse response;
        response.body = pattern(300000);
        // Rests at 100000 of 300000 bytes, so that cancel() meets a running download.
        if (ending == QLatin1String("cancelled"))
            response.stalls = progressPoint(100000, TestHttpResponse::never);
        m_server.setResponse("/e.deb", ending == QLatin1String("failed") ? TestHttpResponse::text(404, "gone") : response);

        UpdateDownloader downloader;
        downloader.download(m_server.url("/e.deb").toString());
        // Relies on the reply being a descendant of the downloader, and has to be fetched while
        // the download runs. The QPointer turns null if the reply is deleted, which the loop below
        // checks before each signal.
        QPointer<QNetworkReply> reply = downloader.findChild<QNetworkReply *>();
        QVERIFY(reply);
        struct Seen {
            QString status;
            double progress = 0;
            bool downloading = false;
            QString path;
        } atEnd;
        // -1 means that the end has not been seen; from 0 on it counts the property changes after
        // it. The wait below uses this as its signal that the end was reached.
        int changesAfterEnd = -1;
        // The connections below belong to this object. It is declared after the downloader and so
        // destroyed before it, which cuts them before the downloader's destructor runs and before
        // the captured variables go.
        QObject context;
        // Runs nested inside the downloader's own end signal, the moment when the reply may still
        // have more to emit. The state is recorded first, then the change signals are connected,
        // and only then are the late signals sent.
        const auto sendLateSignals = [&] {
            atEnd = {downloader.statusText(), downloader.progress(), downloader.downloading(),
                     downloader.downloadedFilePath()};
            changesAfterEnd = 0;
            for (auto signal : {&UpdateDownloader::statusTextChanged, &UpdateDownloader::progressChanged,
                                &UpdateDownloader::downloadingChanged, &UpdateDownloader::downloadedFilePathChanged})
                connect(&downloader, signal, &context, [&] { ++changesAfterEnd; });
            // Stops at the first signal that got through: a later one might not survive it.
            const std::function<void()> late[] = {
                [&] { Q_EMIT reply->downloadProgress(299999, 300000); },
                [&] { Q_EMIT reply->readyRead(); },
                [&] { Q_EMIT reply->redirected(m_server.url("/elsewhere.deb")); },
                [&] { Q_EMIT reply->finished(); },
            };
            for (const auto &send : late) {
                if (changesAfterEnd == 0 && reply)
                    send();
            }
        };
        connect(&downloader, &UpdateDownloader::downloadComplete, &context, sendLateSignals);
        connect(&downloader, &UpdateDownloader::downloadError, &context, sendLateSignals);
        if (ending == QLatin1String("cancelled")) {
            // 100000 / 300000 is 33.33%, cut to 33.
            QTRY_COMPARE_WITH_TIMEOUT(downloader.statusText(), QStringLiteral("Downloading... 33%"), 10000);
            downloader.cancel();
        }
        QTRY_VERIFY_WITH_TIMEOUT(changesAfterEnd >= 0, 20000);

        QCOMPARE(changesAfterEnd, 0);
        QCOMPARE(downloader.statusText(), atEnd.status);
        QCOMPARE(downloader.progress(), atEnd.progress);
        QCOMPARE(downloader.downloading(), atEnd.downloading);
        QCOMPARE(downloader.downloadedFilePath(), atEnd.path);
        QCOMPARE(downloader.statusText().startsWith(QLatin1String("Downloading")), false);
    }

    void cancelDuringDownload()
    {
        TestHttpResponse response;
        response.body = pattern(500000);
        response.stalls = progressPoint(200000, TestHttpResponse::never);
        m_server.setResponse("/c.deb", response);

        UpdateDownloader downloader;
        QSignalSpy errors(&downloader, &UpdateDownloader::downloadError);
        downloader.download(m_server.url("/c.deb").toString());
        QTRY_COMPARE_WITH_TIMEOUT(downloader.statusText(), QStringLiteral("Downloading... 40%"), 10000);
        // The path is already set while the file is incomplete. It is copied here because the
        // cancel clears the property.
        const QString partial = downloader.downloadedFilePath();
        QVERIFY(QFileInfo::exists(partial));
        downloader.cancel();
        // The end follows at once, inside cancel().
        QCOMPARE(downloader.statusText(), QStringLiteral("Download cancelled"));
        QCOMPARE(errors.size(), 1);
        // The signal's text differs from the status, unlike an ordinary failure, where the status
        // is the reason with "Download failed: " in front.
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Download cancelled by user"));
        QVERIFY(!QFileInfo::exists(partial));
        checkFailedState(downloader);
    }

    void cancelAfterCompletionDeletesTheInstaller()
    {
        m_server.setResponse("/done.deb", TestHttpResponse::text(200, "installer"));
        UpdateDownloader downloader;
        QVERIFY(runDownload(downloader, m_server.url("/done.deb").toString()));
        // There is no transfer to stop here, yet cancel() still discards the result: the file, its
        // directory, the path and the progress all go.
        downloader.cancel();
        QCOMPARE(downloader.statusText(), QStringLiteral("Download cancelled"));
        checkFailedState(downloader);
    }

    void downloadWhileRunningIsIgnored()
    {
        TestHttpResponse response;
        response.body = pattern(300000);
        // The pause after 1000 bytes keeps the first download running while the second is asked
        // for.
        response.stalls = {{1000, 500ms}};
        m_server.setResponse("/first.deb", response);
        m_server.setResponse("/second.deb", TestHttpResponse::text(200, "second"));

        UpdateDownloader downloader;
        QSignalSpy complete(&downloader, &UpdateDownloader::downloadComplete);
        downloader.download(m_server.url("/first.deb").toString());
        const QString path = downloader.downloadedFilePath();
        // Has to be announced before the call that prints it. It is also a check: Qt Test fails
        // the test if the message never comes.
        QTest::ignoreMessage(QtDebugMsg, "Download already in progress, ignoring");
        downloader.download(m_server.url("/second.deb").toString());
        QCOMPARE(downloader.downloadedFilePath(), path);
        QVERIFY(complete.wait(10000));
        QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("first.deb"));
        // The path /second.deb was never requested; the call is dropped, not queued.
        QCOMPARE(m_server.requests().size(), 1);
    }

    void secondDownloadReplacesTheFirst()
    {
        int round = 0;
        // The body is the number of the request, so the content shows which download a file came
        // from.
        m_server.setHandler([&round](const TestHttpRequest &) { return TestHttpResponse::text(200, QByteArray::number(++round)); });
        UpdateDownloader downloader;
        QVERIFY(runDownload(downloader, m_server.url("/same.deb").toString()));
        const QString first = downloader.downloadedFilePath();
        QVERIFY(runDownload(downloader, m_server.url("/same.deb").toString()));
        // The address is the same both times, so this holds only if the second download uses a new
        // path and the first file is deleted.
        QVERIFY(!QFileInfo::exists(first));
        QFile second(downloader.downloadedFilePath());
        QVERIFY(second.open(QIODevice::ReadOnly));
        QCOMPARE(second.readAll(), QByteArray("2"));
        QCOMPARE(temporaryContents().size(), 2); // one directory, one file
    }

    void destructionRemovesThePartialFile()
    {
        TestHttpResponse response;
        response.body = pattern(500000);
        response.stalls = progressPoint(100000, TestHttpResponse::never);
        m_server.setResponse("/d.deb", response);
        {
            UpdateDownloader downloader;
            downloader.download(m_server.url("/d.deb").toString());
            QTRY_COMPARE_WITH_TIMEOUT(downloader.statusText(), QStringLiteral("Downloading... 20%"), 10000);
        }
        // No event is processed after the block ends, so the destructor has to remove the file and
        // its directory itself; a deferred deletion would come too late.
        QCOMPARE(temporaryContents(), QStringList());
    }

    void install()
    {
        UrlRecorder desktop;
        // From here on, file URLs opened through QDesktopServices go to the recorder, so no real
        // installer is started on the machine that runs the test.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &desktop, "open");
        // The handler is registered for the whole process. The guard removes it even when a check
        // returns early, and since it is declared after `desktop` it runs before the recorder is
        // destroyed.
        auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); });

        UpdateDownloader downloader;
        QSignalSpy errors(&downloader, &UpdateDownloader::downloadError);
        downloader.install();
        QCOMPARE(downloader.statusText(), QStringLiteral("No downloaded file to install"));
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("No downloaded file to install"));

        m_server.setResponse("/TavixObrel-1.3.0.deb", TestHttpResponse::text(200, "installer"));
        QVERIFY(runDownload(downloader, m_server.url("/TavixObrel-1.3.0.deb").toString()));
        downloader.install();
        QCOMPARE(downloader.statusText(), QStringLiteral("Installer started. Please close this app to continue."));
        QCOMPARE(desktop.opened, QList<QUrl>{QUrl::fromLocalFile(downloader.downloadedFilePath())});
        QVERIFY(QFileInfo::exists(downloader.downloadedFilePath())); // the installer stays

        // A file that went away is not offered.
        QFile::remove(downloader.downloadedFilePath());
        // The downloader still holds a path here, so install() has to look for the file itself and
        // not only test whether the path is empty.
        downloader.install();
        QCOMPARE(downloader.statusText(), QStringLiteral("No downloaded file to install"));
        QCOMPARE(desktop.opened.size(), 1);
    }

    void clearReturnsToIdle()
    {
        m_server.setResponse("/x.deb", TestHttpResponse::text(200, "installer"));
        UpdateDownloader downloader;
        QVERIFY(runDownload(downloader, m_server.url("/x.deb").toString()));
        // Deletes the installer as cancel() does after completion, but ends in the starting state
        // instead of "Download cancelled".
        downloader.clear();
        QCOMPARE(downloader.statusText(), QStringLiteral("Ready"));
        QVERIFY(downloader.downloadedFilePath().isEmpty());
        QCOMPARE(downloader.progress(), 0.0);
        QCOMPARE(temporaryContents(), QStringList());
    }
};

// Supplies the application object whose event loop drives servers, replies and waits. The moc
// include after it is needed because the Q_OBJECT classes are defined in this source and not in a
// header.
QTEST_MAIN(UpdateDownloaderTest)
#include "tst_updatedownloader.moc"
