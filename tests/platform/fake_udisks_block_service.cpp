// A stand-in for the part of UDisks2 that the privileged open uses, for a bus of the test's
// own: Manager.ResolveDevice and Block.OpenDevice for one block device.
//
//   fake_udisks_block_service --device PATH --answer grant|not-authorized|dismissed|failed|other-device
//                             [--other PATH]
//
// "grant" opens the device as UDisks2 would and hands the descriptor over; "other-device"
// hands over PATH given by --other instead. Requests for another mode than "rw" or without
// O_EXCL among the flags are refused, so a client that asks for less fails. Prints "ready"
// once its name is on the bus, and one line per request.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QFileInfo>
#include <QTextStream>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {

const QString kService = QStringLiteral("org.freedesktop.UDisks2");
const QString kManagerPath = QStringLiteral("/org/freedesktop/UDisks2/Manager");

void report(const QString &line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    // Output to a pipe is buffered in blocks, so without the flush a waiting test would not see
    // "ready" or the request lines in time.
    std::fflush(stdout);
}

// One instance serves both the manager path and the block path, and handleMessage tells them
// apart. As a virtual object it receives the raw messages and can answer with any error name.
class FakeUDisks : public QDBusVirtualObject {
public:
    FakeUDisks(QString device, QString answer, QString other)
        : m_device(std::move(device))
        , m_answer(std::move(answer))
        , m_other(std::move(other))
    {
    }

    QString blockPath() const
    {
        // Uses the last path component, so /dev/loop0 becomes .../block_devices/loop0. The name
        // must therefore be valid in a D-Bus object path: letters, digits and underscores.
        return QStringLiteral("/org/freedesktop/UDisks2/block_devices/") + QFileInfo(m_device).fileName();
    }

    QString introspect(const QString &) const override { return {}; }

    // Returns true once a reply has been sent; false leaves the message to Qt, which answers it as
    // unhandled. The interface name is not compared, only path and member.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.path() == kManagerPath && message.member() == QLatin1String("ResolveDevice")) {
            // The a{sv} argument arrives in marshalled form and has to be cast. A missing argument
            // gives an empty map, hence an empty path.
            const auto spec = qdbus_cast<QVariantMap>(message.arguments().value(0));
            const QString path = spec.value(QStringLiteral("path")).toString();
            report(QStringLiteral("ResolveDevice %1").arg(path));
            QList<QDBusObjectPath> found;
            // The comparison is by text, so another spelling or a symlink to the same device finds
            // nothing. That still gets a successful reply, with an empty list.
            if (path == m_device)
                found << QDBusObjectPath(blockPath());
            connection.send(message.createReply(QVariant::fromValue(found)));
            return true;
        }
        if (message.path() == blockPath() && message.member() == QLatin1String("OpenDevice")) {
            const QString mode = message.arguments().value(0).toString();
            const auto options = qdbus_cast<QVariantMap>(message.arguments().value(1));
            // Absent flags read as 0, which lacks O_EXCL and is refused in answer().
            const int flags = options.value(QStringLiteral("flags")).toInt();
            report(QStringLiteral("OpenDevice %1 flags=%2").arg(mode).arg(flags));
            connection.send(answer(message, mode, flags));
            return true;
        }
        return false;
    }

private:
    QDBusMessage answer(const QDBusMessage &message, const QString &mode, int flags) const
    {
        if (mode != QLatin1String("rw") || !(flags & O_EXCL))
            return message.createErrorReply(QStringLiteral("org.freedesktop.UDisks2.Error.Failed"),
                                            QStringLiteral("this stand-in only opens read-write and exclusively"));
        if (m_answer == QLatin1String("not-authorized"))
            return message.createErrorReply(QStringLiteral("org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain"),
                                            QStringLiteral("Not authorized to perform operation"));
        if (m_answer == QLatin1String("dismissed"))
            return message.createErrorReply(QStringLiteral("org.freedesktop.UDisks2.Error.NotAuthorizedDismissed"),
                                            QStringLiteral("The authentication dialog was dismissed"));
        if (m_answer == QLatin1String("failed"))
            return message.createErrorReply(QStringLiteral("org.freedesktop.UDisks2.Error.Failed"),
                                            QStringLiteral("Error opening device: Device or resource busy"));
        // Every answer not handled above ends here, and all except "other-device" open the device
        // itself.
        const QString target = m_answer == QLatin1String("other-device") ? m_other : m_device;
        // The client's O_EXCL is passed on; on Linux it makes opening a block device fail while
        // the device is in use, for example mounted.
        const int fd = ::open(QFile::encodeName(target).constData(), O_RDWR | O_CLOEXEC | flags);
        if (fd < 0)
            return message.createErrorReply(QStringLiteral("org.freedesktop.UDisks2.Error.Failed"),
                                            QStringLiteral("open failed"));
        // The original is closed once the handle has its duplicate. Left open, it would hold the
        // exclusive claim in this process and make later opens fail.
        const QDBusUnixFileDescriptor handle(fd); // keeps a duplicate
        ::close(fd);
        return message.createReply(QVariant::fromValue(handle));
    }

    const QString m_device;
    const QString m_answer;
    const QString m_other;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption deviceOption(QStringLiteral("device"), QStringLiteral("block device"), QStringLiteral("path"));
    const QCommandLineOption answerOption(QStringLiteral("answer"), QStringLiteral("how to answer"), QStringLiteral("answer"));
    const QCommandLineOption otherOption(QStringLiteral("other"), QStringLiteral("device handed over instead"),
                                         QStringLiteral("path"));
    parser.addOptions({deviceOption, answerOption, otherOption});
    parser.process(app);

    FakeUDisks service(parser.value(deviceOption), parser.value(answerOption), parser.value(otherOption));
    // The system bus address can be set through DBUS_SYSTEM_BUS_ADDRESS, which is how this process
    // reaches a test's private bus.
    QDBusConnection bus = QDBusConnection::systemBus();
    // The objects are registered before the service name, so a client that sees the name appear
    // can call them straight away. The first failing step ends the chain, and the process exits
    // with 1.
    if (!bus.isConnected()
        || !bus.registerVirtualObject(kManagerPath, &service, QDBusConnection::SingleNode)
        || !bus.registerVirtualObject(service.blockPath(), &service, QDBusConnection::SingleNode)
        || !bus.registerService(kService)) {
        std::fprintf(stderr, "cannot serve on the bus: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    report(QStringLiteral("ready"));
    return app.exec();
}
