// Reachability from the routing tables: a parser table over fixture files,
// and the live answer in a network namespace with only a down loopback.

#include "networkreachability.h"

#include <QDir>
#include <QMap>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace olvn_obrel;

namespace {

// Each IPv4 fixture starts with this title line, laid out like /proc/net/route, so the parser has
// to pass over it before the first route.
const QByteArray kIpv4Header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

QByteArray ipv4Route(const char *interface, const char *destination, const char *flags, const char *mask)
{
    return QByteArray(interface) + '\t' + destination + "\t010200C0\t" + flags + "\t0\t0\t0\t" + mask + "\t0\t0\t0\n";
}

// Builds one space-separated row as in /proc/net/ipv6_route. The prefix is a length in hex, so 40
// means /64, and it takes the place of the IPv4 mask. The interface comes last, not first.
QByteArray ipv6Route(const char *destination, const char *prefix, const char *flags, const char *interface)
{
    return QByteArray(destination) + ' ' + prefix + " 00000000000000000000000000000000 00 fe800000000000000000000000000001 00000400 00000001 00000000 "
        + flags + ' ' + interface + '\n';
}

// A default route only together with prefix 00.
const char *kAny6 = "00000000000000000000000000000000";

} // namespace

// The table cases hand the parser their own files and interface flags through NetworkRouteSources,
// so the machine's network does not matter. The namespace cases run a separate probe program under
// unshare, where it sees the tables of a private network namespace, and compare the word it
// prints. Qt Test pairs each test with the _data function of the same name.
class TestNetworkReachability : public QObject
{
    Q_OBJECT

private slots:
    void findsUsableDefaultRoute_data();
    void findsUsableDefaultRoute();
    void unreadableTablesGiveNoAnswer();
    void answersInANetworkNamespace_data();
    void answersInANetworkNamespace();
};

// A route is expected to count when destination and mask are zero, the up bit (0001) is set, the
// reject bit (0200) is clear, and its interface is up, running and not a loopback. An empty
// expected name means the tables were read but hold no such route.
void TestNetworkReachability::findsUsableDefaultRoute_data()
{
    QTest::addColumn<QByteArray>("ipv4");        // null: no such file
    QTest::addColumn<QByteArray>("ipv6");        // null: no such file
    QTest::addColumn<QStringList>("interfaces"); // "name flags" as SIOCGIFFLAGS gives them
    QTest::addColumn<QString>("expected");

    // lo: UP|LOOPBACK|RUNNING; eth0, wlan0: UP|BROADCAST|RUNNING|MULTICAST.
    const QStringList usual = {QStringLiteral("lo 0x49"), QStringLiteral("eth0 0x1043"), QStringLiteral("wlan0 0x1043")};

    QTest::newRow("IPv4 default route") << kIpv4Header + ipv4Route("eth0", "00000000", "0003", "00000000") << QByteArray() << usual << QStringLiteral("eth0");
    QTest::newRow("only a subnet route") << kIpv4Header + ipv4Route("eth0", "000200C0", "0001", "00FFFFFF") << QByteArray() << usual << QString();
    QTest::newRow("destination 0 with a mask is no default")
        << kIpv4Header + ipv4Route("eth0", "00000000", "0001", "000000FF") << QByteArray() << usual << QString();
    QTest::newRow("default route not up") << kIpv4Header + ipv4Route("eth0", "00000000", "0002", "00000000") << QByteArray() << usual << QString();
    QTest::newRow("reject default route") << kIpv4Header + ipv4Route("eth0", "00000000", "0201", "00000000") << QByteArray() << usual << QString();
    QTest::newRow("through loopback") << kIpv4Header + ipv4Route("lo", "00000000", "0001", "00000000") << QByteArray() << usual << QString();
    QTest::newRow("interface down")
        << kIpv4Header + ipv4Route("eth0", "00000000", "0003", "00000000") << QByteArray()
        << QStringList{QStringLiteral("eth0 0x1002")} << QString();
    // 0x1003 has the up bit (0x1) but not the running bit (0x40).
    QTest::newRow("interface up without carrier")
        << kIpv4Header + ipv4Route("eth0", "00000000", "0003", "00000000") << QByteArray()
        << QStringList{QStringLiteral("eth0 0x1003")} << QString();
    // 0x10d1 includes up (0x1), point-to-point (0x10) and running (0x40). Route flags 0001 lack
    // the gateway bit, which a tunnel does not need.
    QTest::newRow("point-to-point tunnel")
        << kIpv4Header + ipv4Route("tun0", "00000000", "0001", "00000000") << QByteArray()
        << QStringList{QStringLiteral("tun0 0x10d1")} << QStringLiteral("tun0");
    // eth9 is not in the list, so the flags lookup returns nullopt and the route must be passed
    // over.
    QTest::newRow("interface gone") << kIpv4Header + ipv4Route("eth9", "00000000", "0003", "00000000") << QByteArray() << usual << QString();
    // The first default route fails because 0x1002 lacks the up bit; the search has to go on to
    // wlan0.
    QTest::newRow("second default route usable")
        << kIpv4Header + ipv4Route("eth0", "00000000", "0003", "00000000") + ipv4Route("wlan0", "00000000", "0003", "00000000") << QByteArray()
        << QStringList{QStringLiteral("eth0 0x1002"), QStringLiteral("wlan0 0x1043")} << QStringLiteral("wlan0");
    // QByteArray("") is empty but not null, so an empty IPv6 file is written, unlike the rows with
    // QByteArray().
    QTest::newRow("header only") << kIpv4Header << QByteArray("") << usual << QString();
    QTest::newRow("IPv6 default route") << kIpv4Header << ipv6Route(kAny6, "00", "00000003", "wlan0") << usual << QStringLiteral("wlan0");
    // 00200200 contains the reject bit 200 and lacks the up bit.
    QTest::newRow("IPv6 unreachable default on loopback")
        << kIpv4Header << ipv6Route(kAny6, "00", "00200200", "lo") << usual << QString();
    QTest::newRow("IPv6 link-local subnet") << kIpv4Header << ipv6Route("fe800000000000000000000000000000", "40", "00000001", "eth0") << usual << QString();
    // One readable table is enough for an answer.
    QTest::newRow("no IPv4 table, IPv6 route") << QByteArray() << ipv6Route(kAny6, "00", "00000003", "eth0") << usual << QStringLiteral("eth0");
    QTest::newRow("garbage lines") << kIpv4Header + "eth0 zz\n\n\t\n" << QByteArray("x y z\n") << usual << QString();
}

void TestNetworkReachability::findsUsableDefaultRoute()
{
    QFETCH(QByteArray, ipv4);
    QFETCH(QByteArray, ipv6);
    QFETCH(QStringList, interfaces);

    QTemporaryDir dir;
    QMap<QString, uint> flags;
    // "eth0 0x1043" becomes the key eth0 with the value 0x1043; base 16 accepts the 0x prefix.
    for (const QString &interface : std::as_const(interfaces))
        flags.insert(interface.section(QLatin1Char(' '), 0, 0), interface.section(QLatin1Char(' '), 1).toUInt(nullptr, 16));
    const NetworkRouteSources sources{dir.filePath(QStringLiteral("route")), dir.filePath(QStringLiteral("ipv6_route")),
                                      [flags](const QString &interface) -> std::optional<uint> {
                                          if (!flags.contains(interface))
                                              return std::nullopt;
                                          return flags.value(interface);
                                      }};
    // The file is closed when the lambda returns, so the text is on disk before the parser opens
    // it.
    const auto write = [](const QString &path, const QByteArray &text) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    if (!ipv4.isNull())
        write(sources.ipv4Routes, ipv4);
    if (!ipv6.isNull())
        write(sources.ipv6Routes, ipv6);

    // Two levels of result: nullopt means no table could be read, an empty string means no usable
    // default route. The rows here always supply at least one file, so a value is required.
    const std::optional<QString> found = UsableDefaultRouteInterface(sources);
    QVERIFY(found);
    QTEST(*found, "expected");
    QCOMPARE(HasUsableDefaultRoute(sources), !found->isEmpty());
}

// With both files missing the name is nullopt, not empty, while the yes-or-no form falls back to
// false.
void TestNetworkReachability::unreadableTablesGiveNoAnswer()
{
    const NetworkRouteSources nowhere{QStringLiteral("/nonexistent/route"), QStringLiteral("/nonexistent/ipv6_route")};
    QVERIFY(!UsableDefaultRouteInterface(nowhere));
    QVERIFY(!HasUsableDefaultRoute(nowhere));
}

void TestNetworkReachability::answersInANetworkNamespace_data()
{
    QTest::addColumn<QString>("setup"); // shell commands run in the namespace first
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("only a down loopback") << QString() << QByteArray("unreachable");
    QTest::newRow("loopback up") << QStringLiteral("ip link set lo up") << QByteArray("unreachable");
    const QString veth = QStringLiteral("ip link add tvx0 type veth peer name tvx1 && ip link set tvx1 up && ip addr add 10.213.0.1/24 dev tvx0 && ");
    QTest::newRow("default route on a link that is up")
        << veth + QStringLiteral("ip link set tvx0 up && ip route add default via 10.213.0.2 dev tvx0") << QByteArray("reachable");
    // Taking down the peer tvx1 removes the carrier from tvx0, which itself stays set up.
    QTest::newRow("default route, then the link goes down")
        << veth + QStringLiteral("ip link set tvx0 up && ip route add default via 10.213.0.2 dev tvx0 && ip link set tvx1 down")
        << QByteArray("unreachable");
}

void TestNetworkReachability::answersInANetworkNamespace()
{
    QFETCH(QString, setup);
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty())
        QSKIP("unshare is not installed");
    if (!setup.isEmpty() && QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
        QSKIP("ip is not installed");

    // Without root, a user namespace brings the right to make a network namespace.
    QStringList arguments = ::geteuid() == 0 ? QStringList{QStringLiteral("-n")} : QStringList{QStringLiteral("-r"), QStringLiteral("-n")};
    // The macro must expand to a quoted string literal, as QStringLiteral takes nothing else.
    const QString probe = QStringLiteral(TAVIX_REACHABILITY_PROBE);
    // The argument after the script becomes $0, here the probe's path, which needs no quoting
    // inside the script. exec replaces the shell, so output and exit code are the probe's own.
    // Setup output is discarded to keep stdout down to one word.
    const QString script = setup.isEmpty() ? QStringLiteral("exec \"$0\"")
                                           : QStringLiteral("{ %1; } >/dev/null 2>&1 || { echo setup-failed; exit 0; }; exec \"$0\"").arg(setup);
    arguments << QStringLiteral("sh") << QStringLiteral("-c") << script << probe;

    QProcess process;
    process.start(unshare, arguments);
    QVERIFY(process.waitForFinished(30000));
    const QByteArray output = process.readAllStandardOutput().trimmed();
    // A failure with nothing on stdout is taken as unshare being refused, and skips. A failing
    // probe that printed something still goes on to the comparison.
    if (process.exitCode() != 0 && output.isEmpty())
        QSKIP(qPrintable(QStringLiteral("no network namespace here: %1").arg(QString::fromLocal8Bit(process.readAllStandardError()).trimmed())));
    if (output == "setup-failed")
        QSKIP("the namespace's interfaces cannot be set up here (veth)");
    QTEST(output, "expected");
}

QTEST_GUILESS_MAIN(TestNetworkReachability)
#include "test_networkreachability.moc"
