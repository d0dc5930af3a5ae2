// The sleep inhibitor against stand-in logind and screen-saver services, each
// on a private bus of its own (standing in for the system and session buses).

#include "fakedbusservice.h"
#include "linuxsuspendinhibitor.h"
#include "privatedbusdaemon.h"

#include <QDBusUnixFileDescriptor>
#include <QTest>

#include <atomic>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
constexpr uint kCookie = 4711;

// Whether every write end of the pipe behind readEnd has been closed.
bool writersGone(int readEnd)
{
    // The zero timeout makes this a look, not a wait. Nothing is ever written to the pipe, so poll
    // returns 0 while a write end is open and reports POLLHUP once the last one closes. A readEnd
    // of -1 is ignored by poll and gives false.
    pollfd descriptor{readEnd, POLLIN, 0};
    return ::poll(&descriptor, 1, 0) == 1 && (descriptor.revents & POLLHUP);
}

} // namespace

class TestSuspendInhibitor : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void holdsWhatTheServicesGrant_data();
    void holdsWhatTheServicesGrant();
    void withoutBusesDoesNothing();

private:
    std::unique_ptr<PrivateDBusDaemon> m_systemBus;
    std::unique_ptr<PrivateDBusDaemon> m_sessionBus;
    // Read end of the pipe behind the granted lock, or -1 when none was granted. The service's
    // handler stores it, the test body polls it and cleanup() closes it.
    std::atomic<int> m_lockReadEnd{-1};
};

void TestSuspendInhibitor::initTestCase()
{
    m_systemBus = std::make_unique<PrivateDBusDaemon>();
    m_sessionBus = std::make_unique<PrivateDBusDaemon>();
    // Skipping here skips every test of the class. Both messages are joined, since either daemon
    // may be the one that did not start.
    if (!m_systemBus->isRunning() || !m_sessionBus->isRunning())
        QSKIP(qPrintable(m_systemBus->errorString() + m_sessionBus->errorString()));
}

void TestSuspendInhibitor::cleanup()
{
    // Runs after each data row, also when a failed check has left the test early. The exchange
    // puts -1 back, so the next row cannot see or close an old descriptor.
    const int readEnd = m_lockReadEnd.exchange(-1);
    if (readEnd >= 0)
        ::close(readEnd);
}

void TestSuspendInhibitor::holdsWhatTheServicesGrant_data()
{
    QTest::addColumn<bool>("logind");         // service present
    QTest::addColumn<bool>("logindGrants");
    QTest::addColumn<bool>("screenSaver");
    QTest::addColumn<bool>("screenSaverGrants");

    // The columns for granting count only when their service is present; the rows without a
    // service set them to false.
    QTest::newRow("both services") << true << true << true << true;
    QTest::newRow("only logind") << true << true << false << false;
    QTest::newRow("only the screen saver") << false << false << true << true;
    QTest::newRow("neither service") << false << false << false << false;
    QTest::newRow("logind refuses") << true << false << true << true;
    QTest::newRow("screen saver refuses") << true << true << true << false;
}

void TestSuspendInhibitor::holdsWhatTheServicesGrant()
{
    QFETCH(bool, logind);
    QFETCH(bool, logindGrants);
    QFETCH(bool, screenSaver);
    QFETCH(bool, screenSaverGrants);

    // Stays null when the row has no logind, which leaves the name without an owner on the system
    // bus.
    std::unique_ptr<FakeDBusService> logindService;
    if (logind) {
        logindService = std::make_unique<FakeDBusService>(
            m_systemBus->connect(QStringLiteral("logind")), QStringLiteral("org.freedesktop.login1"), kLogindPath,
            [this, logindGrants](const QDBusMessage &call) {
                // A refusal makes no pipe, so m_lockReadEnd stays at -1.
                if (!logindGrants)
                    return call.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"), QStringLiteral("no"));
                // The lock is the pipe's write end; logind sees it dropped when all copies are closed.
                int ends[2];
                // O_CLOEXEC keeps the ends out of programs started meanwhile; an inherited write
                // end would make the lock look held for as long as that program ran.
                if (::pipe2(ends, O_CLOEXEC) != 0)
                    return call.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"), QStringLiteral("pipe"));
                m_lockReadEnd = ends[0];
                // QDBusUnixFileDescriptor duplicates the descriptor it is given, so the local
                // write end has to be closed as well. Otherwise this process would hold one itself
                // and writersGone() could never become true.
                const QDBusMessage reply = call.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(ends[1])));
                ::close(ends[1]);
                return reply;
            });
        QVERIFY(logindService->isRegistered());
    }
    std::unique_ptr<FakeDBusService> screenSaverService;
    if (screenSaver) {
        screenSaverService = std::make_unique<FakeDBusService>(
            m_sessionBus->connect(QStringLiteral("screensaver")), QStringLiteral("org.freedesktop.ScreenSaver"), kScreenSaverPath,
            [screenSaverGrants](const QDBusMessage &call) {
                // Inhibit and UnInhibit both arrive at this handler, so the member has to be
                // checked before refusing.
                if (call.member() == QLatin1String("Inhibit") && !screenSaverGrants)
                    return call.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"), QStringLiteral("no"));
                if (call.member() == QLatin1String("Inhibit"))
                    return call.createReply(QVariant::fromValue(kCookie));
                // UnInhibit returns nothing, so an empty reply completes it.
                return call.createReply();
            });
        QVERIFY(screenSaverService->isRegistered());
    }

    auto inhibitor = std::make_unique<LinuxSuspendInhibitor>(m_systemBus->connect(QStringLiteral("app-system")),
                                                             m_sessionBus->connect(QStringLiteral("app-session")));
    // Asked right after construction and without polling, so both answers must be settled by then.
    // For "logind refuses" the expected value is true && false, a service that is there but grants
    // nothing.
    QCOMPARE(inhibitor->holdsIdleInhibitor(), logind && logindGrants);
    QCOMPARE(inhibitor->holdsScreenSaverInhibitor(), screenSaver && screenSaverGrants);

    if (logind) {
        const QList<FakeDBusService::Call> calls = logindService->calls();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.at(0).path, kLogindPath);
        QCOMPARE(calls.at(0).interface, QStringLiteral("org.freedesktop.login1.Manager"));
        QCOMPARE(calls.at(0).member, QStringLiteral("Inhibit"));
        const QVariantList &arguments = calls.at(0).arguments;
        // logind's Inhibit takes what, who, why and mode, in that order. The reason is free text,
        // so it only has to be non-empty.
        QCOMPARE(arguments.size(), 4);
        QCOMPARE(arguments.at(0).toString(), QStringLiteral("idle"));
        QCOMPARE(arguments.at(1).toString(), QStringLiteral("Tavix Obrel"));
        QVERIFY(!arguments.at(2).toString().isEmpty());
        QCOMPARE(arguments.at(3).toString(), QStringLiteral("block"));
    }
    if (screenSaver) {
        // Comparing the whole list checks interface, member and path, and also that Inhibit was
        // called just once.
        QCOMPARE(screenSaverService->callSummary(), QStringList{QStringLiteral("org.freedesktop.ScreenSaver.Inhibit ") + kScreenSaverPath});
        const QVariantList arguments = screenSaverService->calls().at(0).arguments;
        QCOMPARE(arguments.size(), 2);
        QCOMPARE(arguments.at(0).toString(), QStringLiteral("Tavix Obrel"));
    }
    if (logind && logindGrants)
        QVERIFY2(!writersGone(m_lockReadEnd), "the lock is held while the inhibitor lives");

    // Destruction is the release under test; everything below looks at what it left on the two
    // buses.
    inhibitor.reset();

    // Polled, since copies of the descriptor may live on for a moment in messages on their way,
    // and the hang-up comes only with the last of them.
    if (logind && logindGrants)
        QTRY_VERIFY2(writersGone(m_lockReadEnd), "the lock is released on delete");
    // The logind lock ends by closing the descriptor, so no second call may show up.
    if (logind)
        QCOMPARE(logindService->calls().size(), 1);
    if (screenSaver && screenSaverGrants) {
        QTRY_COMPARE(screenSaverService->calls().size(), 2);
        const FakeDBusService::Call release = screenSaverService->calls().at(1);
        QCOMPARE(release.member, QStringLiteral("UnInhibit"));
        QCOMPARE(release.arguments, QVariantList{QVariant::fromValue(kCookie)});
    }
    if (screenSaver && !screenSaverGrants) {
        // Give a stray UnInhibit the time to arrive; none may.
        QTest::qWait(100);
        QCOMPARE(screenSaverService->calls().size(), 1);
    }
}

void TestSuspendInhibitor::withoutBusesDoesNothing()
{
    // No socket exists at this path, so connecting fails, yet the name stays registered with Qt
    // until it is disconnected at the end of the test.
    const QDBusConnection nowhere = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/tavix-bus"), QStringLiteral("tavix-nowhere"));
    QVERIFY(!nowhere.isConnected());
    {
        // The inner scope runs the destructor on the dead connections too, before their name is
        // dropped.
        LinuxSuspendInhibitor inhibitor(nowhere, nowhere);
        QVERIFY(!inhibitor.holdsIdleInhibitor());
        QVERIFY(!inhibitor.holdsScreenSaverInhibitor());
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("tavix-nowhere"));
}

QTEST_GUILESS_MAIN(TestSuspendInhibitor)
#include "test_suspendinhibitor.moc"
