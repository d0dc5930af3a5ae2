/*
 * Converts the disk maps a QML test supplies into Drivelist::DeviceDescriptor values and passes
 * them to a DriveListModel as complete snapshots. createModel() has to come first, because it sets
 * the model that deliver() feeds. setDisks() builds one descriptor per map through toDescriptor(),
 * while setEnumerationError() builds a single descriptor that stands for a failed scan. Both end
 * in deliver(), which calls processDriveList() directly.
 */
#include "drivesnapshotfeed.h"

#include <drivelistmodel.h>

#include <functional>
#include <utility>

namespace tavix::standin {
namespace {

// A QVariant holding one plain string converts to a one-element list, so a test may give a single
// mount point without wrapping it in an array.
std::vector<std::string> toStdStrings(const QVariant &value)
{
    std::vector<std::string> texts;
    for (const QString &text : value.toStringList())
        texts.push_back(text.toStdString());
    return texts;
}

Drivelist::DeviceDescriptor toDescriptor(const QVariantMap &disk)
{
    using Descriptor = Drivelist::DeviceDescriptor;
    using Setter = std::function<void(Descriptor &, const QVariant &)>;
    // Built on the first call and shared by later ones; the setters capture nothing, so they keep
    // no state between disks. The "device" entry fills rawDevice as well, so the two paths are
    // equal in each converted disk.
    static const QHash<QString, Setter> fields = {
        {QStringLiteral("device"), [](Descriptor &d, const QVariant &v) { d.device = d.rawDevice = v.toString().toStdString(); }},
        {QStringLiteral("description"), [](Descriptor &d, const QVariant &v) { d.description = v.toString().toStdString(); }},
        {QStringLiteral("size"), [](Descriptor &d, const QVariant &v) { d.size = v.toULongLong(); }},
        {QStringLiteral("busType"), [](Descriptor &d, const QVariant &v) { d.busType = v.toString().toStdString(); }},
        {QStringLiteral("mountpoints"), [](Descriptor &d, const QVariant &v) { d.mountpoints = toStdStrings(v); }},
        {QStringLiteral("childDevices"), [](Descriptor &d, const QVariant &v) { d.childDevices = toStdStrings(v); }},
        {QStringLiteral("isReadOnly"), [](Descriptor &d, const QVariant &v) { d.isReadOnly = v.toBool(); }},
        {QStringLiteral("isSystem"), [](Descriptor &d, const QVariant &v) { d.isSystem = v.toBool(); }},
        {QStringLiteral("isVirtual"), [](Descriptor &d, const QVariant &v) { d.isVirtual = v.toBool(); }},
        {QStringLiteral("isRemovable"), [](Descriptor &d, const QVariant &v) { d.isRemovable = v.toBool(); }},
        {QStringLiteral("isUsb"), [](Descriptor &d, const QVariant &v) { d.isUsb = v.toBool(); }},
        {QStringLiteral("isScsi"), [](Descriptor &d, const QVariant &v) { d.isScsi = v.toBool(); }},
        {QStringLiteral("isOlvnboot"), [](Descriptor &d, const QVariant &v) { d.isOlvnboot = v.toBool(); }},
        {QStringLiteral("isFastbootStorage"), [](Descriptor &d, const QVariant &v) { d.isFastbootStorage = v.toBool(); }},
        {QStringLiteral("fastbootBlockDevice"),
         [](Descriptor &d, const QVariant &v) { d.fastbootBlockDevice = v.toString().toStdString(); }},
        {QStringLiteral("fastbootStorageType"),
         [](Descriptor &d, const QVariant &v) { d.fastbootStorageType = v.toString().toStdString(); }},
        // The kernel's number of the medium: another number is another card in the same reader.
        {QStringLiteral("diskSeq"), [](Descriptor &d, const QVariant &v) { d.identity.diskSeq = v.toULongLong(); }},
    };
    // Keys the map lacks leave their fields as the descriptor's own construction set them:
    // {"device": "/dev/sdb", "size": 8000} touches only device, rawDevice and size.
    Descriptor descriptor;
    for (auto it = disk.cbegin(); it != disk.cend(); ++it) {
        const auto field = fields.constFind(it.key());
        // An unknown key is skipped after the warning, and the remaining keys of the disk are
        // still applied.
        if (field == fields.cend())
            qWarning("DriveSnapshotFeed: no disk field \"%s\"", qPrintable(it.key()));
        else
            (*field)(descriptor, it.value());
    }
    return descriptor;
}

} // namespace

DriveSnapshotFeed::DriveSnapshotFeed(QObject *parent)
    : QObject(parent)
{
}

DriveListModel *DriveSnapshotFeed::createModel(QObject *parent)
{
    auto noScan = [] { return std::vector<Drivelist::DeviceDescriptor>(); };
    // The feed only watches the model through a QPointer; ownership goes to the parent. A second
    // call redirects later snapshots to the newer model.
    m_model = new DriveListModel(noScan, DriveListModelPollThread::Timings(), parent);
    return m_model;
}

void DriveSnapshotFeed::setDisks(const QVariantList &disks)
{
    std::vector<Drivelist::DeviceDescriptor> snapshot;
    for (const QVariant &disk : disks)
        snapshot.push_back(toDescriptor(disk.toMap()));
    // An empty list is delivered too, as a snapshot without disks.
    deliver(std::move(snapshot));
}

void DriveSnapshotFeed::setEnumerationError(const QString &message)
{
    Drivelist::DeviceDescriptor failure;
    // The failure travels as an ordinary one-element snapshot, told apart by this device value,
    // with the message in its error field.
    failure.device = Drivelist::kErrorDevice;
    failure.error = message.toStdString();
    deliver({failure});
}

void DriveSnapshotFeed::deliver(std::vector<Drivelist::DeviceDescriptor> snapshot)
{
    // Null before createModel() and again once the model is destroyed; the snapshot is then
    // dropped, not kept for a later model.
    if (m_model)
        m_model->processDriveList(std::move(snapshot));
}

} // namespace tavix::standin
