/*
 * Obtains a read-write descriptor for a block device from the UDisks2 service over D-Bus. The
 * device path is first resolved to a service object, then that object is asked to open the device,
 * and the descriptor that arrives is duplicated and checked against the path before it is handed
 * out. Each step that fails ends the sequence with a Result holding an outcome and a text. Both
 * calls block the calling thread.
 */
#include "udisks_block_opener.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QVariantMap>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace olvn_obrel {

namespace {

const QString kService = QStringLiteral("org.freedesktop.UDisks2");
const QString kManagerPath = QStringLiteral("/org/freedesktop/UDisks2/Manager");
const QString kManagerInterface = QStringLiteral("org.freedesktop.UDisks2.Manager");
const QString kBlockInterface = QStringLiteral("org.freedesktop.UDisks2.Block");
constexpr int kResolveTimeoutMs = 25000;

// An errorNumber of 0 means that no system error code is known for the failure.
UDisksBlockOpener::Result failure(UDisksBlockOpener::Outcome outcome, const QString &error, int errorNumber = 0)
{
    UDisksBlockOpener::Result result;
    result.outcome = outcome;
    result.error = error;
    result.errorNumber = errorNumber;
    return result;
}

// Qt also delivers a call that timed out as an error message, so a missing reply comes through
// here too and ends as Failed with 0.
UDisksBlockOpener::Result fromErrorReply(const QDBusMessage &reply)
{
    using Outcome = UDisksBlockOpener::Outcome;
    const QString name = reply.errorName();
    const QString error = name + QLatin1String(": ") + reply.errorMessage();
    // polkit's answers as UDisks2 reports them: dismissed by the user, or refused
    // (outright, or obtainable only through a prompt that was not shown).
    if (name == QLatin1String("org.freedesktop.UDisks2.Error.NotAuthorizedDismissed"))
        return failure(Outcome::Dismissed, error, ECANCELED);
    // This prefix matches the Dismissed name as well, so the exact comparison has to come first;
    // otherwise a cancelled prompt would be reported as EACCES.
    if (name.startsWith(QLatin1String("org.freedesktop.UDisks2.Error.NotAuthorized")))
        return failure(Outcome::NotAuthorized, error, EACCES);
    // The service's own open failed; it words the system's error in its C locale.
    const bool busy = reply.errorMessage().contains(QLatin1String("Device or resource busy"));
    return failure(Outcome::Failed, error, busy ? EBUSY : 0);
}

QString systemError(const char *what)
{
    // Reads errno, so it belongs directly after the system call that failed.
    return QString::fromLatin1(what) + QLatin1String(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

UDisksBlockOpener::UDisksBlockOpener(QDBusConnection bus, int callTimeoutMs)
    : m_bus(std::move(bus))
    , m_callTimeoutMs(callTimeoutMs)
{
}

UDisksBlockOpener::Result UDisksBlockOpener::openReadWrite(const QString &devicePath) const
{
    if (!m_bus.isConnected())
        return failure(Outcome::Failed, QLatin1String("no system bus: ") + m_bus.lastError().message());
    if (!(m_bus.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing))
        return failure(Outcome::Failed, QStringLiteral("the bus cannot pass descriptors"));

    QDBusMessage resolve = QDBusMessage::createMethodCall(kService, kManagerPath, kManagerInterface,
                                                          QStringLiteral("ResolveDevice"));
    resolve << QVariantMap{{QStringLiteral("path"), devicePath}} << QVariantMap{};
    const QDBusMessage resolved = m_bus.call(resolve, QDBus::Block, kResolveTimeoutMs);
    if (resolved.type() != QDBusMessage::ReplyMessage)
        return fromErrorReply(resolved);
    const auto objects = qdbus_cast<QList<QDBusObjectPath>>(resolved.arguments().value(0));
    if (objects.isEmpty())
        return failure(Outcome::Failed, QLatin1String("UDisks2 knows no block device ") + devicePath);

    QDBusMessage open = QDBusMessage::createMethodCall(kService, objects.first().path(), kBlockInterface,
                                                       QStringLiteral("OpenDevice"));
    // On a block device, O_EXCL without O_CREAT makes the open fail with EBUSY while the system
    // uses the device, for example when it is mounted. Interaction is allowed, so the call may
    // last as long as a user takes to answer the prompt, which is why it has its own timeout.
    open << QStringLiteral("rw")
         << QVariantMap{{QStringLiteral("flags"), int(O_EXCL)},
                        {QStringLiteral("auth.no_user_interaction"), false}};
    const QDBusMessage opened = m_bus.call(open, QDBus::Block, m_callTimeoutMs);
    if (opened.type() != QDBusMessage::ReplyMessage)
        return fromErrorReply(opened);
    const auto handle = qdbus_cast<QDBusUnixFileDescriptor>(opened.arguments().value(0));
    if (!handle.isValid())
        return failure(Outcome::Failed, QStringLiteral("the reply holds no descriptor"));

    Result result;
    // The D-Bus handle closes its descriptor when it goes out of scope, so the result needs a
    // duplicate. Both share one open file description, which keeps the exclusive claim, and
    // close-on-exec keeps the duplicate out of programs started later.
    result.fd = UniqueFd(::fcntl(handle.fileDescriptor(), F_DUPFD_CLOEXEC, 0));
    if (!result.fd)
        return failure(Outcome::Failed, systemError("cannot take the descriptor"));

    // Writing an image to another disk than the one chosen is the worst outcome there is,
    // so the descriptor must be the very device asked for.
    struct stat asked {};
    struct stat received {};
    if (::stat(devicePath.toLocal8Bit().constData(), &asked) != 0)
        return failure(Outcome::Failed, systemError("cannot inspect the device"));
    if (::fstat(result.fd.get(), &received) != 0)
        return failure(Outcome::Failed, systemError("cannot inspect the descriptor"));
    // st_rdev is the number of the device a node stands for, while st_dev would name the file
    // system holding the node. stat follows symbolic links, so a link to the disk compares equal.
    if (!S_ISBLK(received.st_mode) || !S_ISBLK(asked.st_mode) || received.st_rdev != asked.st_rdev)
        return failure(Outcome::Failed, QStringLiteral("the descriptor is not the device asked for"));
    const int flags = ::fcntl(result.fd.get(), F_GETFL);
    // The access mode is a two-bit field and not separate flags, so it is masked and compared
    // whole.
    if (flags < 0 || (flags & O_ACCMODE) != O_RDWR)
        return failure(Outcome::Failed, QStringLiteral("the descriptor is not open for reading and writing"));

    result.outcome = Outcome::Opened;
    return result;
}

} // namespace olvn_obrel
