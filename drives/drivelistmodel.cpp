/*
 * Turns disk snapshots into list rows. The poll thread's signal brings a snapshot to
 * processDriveList(), which first deals with a failure entry, then filters the disks, gives the
 * remaining ones a key and compares these keys with the rows on show. Vanished rows go out first;
 * new ones go in afterwards, at their place in key order. The map from key to item is the store
 * behind data(), getChildDevices() and diskIdentity(), and a row number is a position in that map.
 */
#include "drivelistmodel.h"

#include "drivelistitem.h"

#include <QDebug>
#include <QSet>

#include <iterator>
#include <utility>

namespace {

QStringList toStringList(const std::vector<std::string> &texts)
{
    QStringList list;
    list.reserve(static_cast<qsizetype>(texts.size()));
    for (const std::string &text : texts)
        list.append(QString::fromStdString(text));
    return list;
}

// Either sign is enough: the bus type in any letter case, or the device path. The result is folded
// into the row's isScsi value.
bool isNvme(const Drivelist::DeviceDescriptor &d)
{
    return QString::fromStdString(d.busType).compare(QLatin1String("NVME"), Qt::CaseInsensitive) == 0
        || QString::fromStdString(d.device).startsWith(QLatin1String("/dev/nvme"));
}

// The values of a row that is still to be inserted. They are collected while the snapshot is
// filtered, because rows go in only after the removals are done.
struct NewRow {
    QString key;
    QString device;
    QString description;
    quint64 size;
    bool isUsb;
    bool isScsi;
    bool isReadOnly;
    bool isSystem;
    QStringList mountpoints;
    QStringList childDevices;
    bool isOlvnboot;
    bool isFastbootStorage;
    QString fastbootBlockDevice;
    QString fastbootStorageType;
    olvn_obrel::DiskIdentity identity;
};

} // namespace

DriveListModel::DriveListModel(QObject *parent)
    : DriveListModel(DriveListModelPollThread::systemEnumerator(), DriveListModelPollThread::Timings(), parent)
{
}

// The role names double as property names: data() passes them to QObject::property() on the row's
// item, so a name without a matching DriveListItem property yields an invalid value.
DriveListModel::DriveListModel(DriveListModelPollThread::Enumerator enumerator,
                               DriveListModelPollThread::Timings timings, QObject *parent)
    : QAbstractListModel(parent)
    , _rolenames{
          {Qt::UserRole + 1, "device"},
          {Qt::UserRole + 2, "description"},
          {Qt::UserRole + 3, "size"},
          {Qt::UserRole + 4, "isUsb"},
          {Qt::UserRole + 5, "isScsi"},
          {Qt::UserRole + 6, "isReadOnly"},
          {Qt::UserRole + 7, "isSystem"},
          {Qt::UserRole + 8, "mountpoints"},
          {Qt::UserRole + 9, "childDevices"},
          {Qt::UserRole + 10, "isOlvnboot"},
          {Qt::UserRole + 11, "isFastbootStorage"},
          {Qt::UserRole + 12, "fastbootBlockDevice"},
          {Qt::UserRole + 13, "fastbootStorageType"},
      }
    , _pollThread(std::move(enumerator), timings)
{
    // The signals are emitted inside run(), on the poll thread, while the receiver belongs to the
    // thread that created the model. The default connection type therefore queues them, and the
    // rows are touched without a lock.
    connect(&_pollThread, &DriveListModelPollThread::newDriveList, this, &DriveListModel::processDriveList);
    connect(&_pollThread, &DriveListModelPollThread::eventDriveListPoll, this, &DriveListModel::eventDriveListPoll);
}

// The poll thread member stops and joins first; the items go with the QObject base.
DriveListModel::~DriveListModel() = default;

void DriveListModel::startPolling()
{
    _pollThread.startPolling();
}

int DriveListModel::rowCount(const QModelIndex &) const
{
    return static_cast<int>(_drivelist.size());
}

QHash<int, QByteArray> DriveListModel::roleNames() const
{
    return _rolenames;
}

QVariant DriveListModel::data(const QModelIndex &index, int role) const
{
    const int row = index.row();
    // An invalid index has row -1 and ends here, as does a role outside the table, such as
    // Qt::DisplayRole.
    if (row < 0 || row >= rowCount() || !_rolenames.contains(role))
        return QVariant();
    // Map iterators step one by one, so the cost of a lookup grows with the row number.
    const DriveListItem *item = std::next(_drivelist.cbegin(), row).value();
    return item->property(_rolenames.value(role).constData());
}

QStringList DriveListModel::getChildDevices(const QString &device) const
{
    for (const DriveListItem *item : _drivelist) {
        if (item->device() == device)
            return item->childDevices();
    }
    return QStringList();
}

std::optional<olvn_obrel::DiskIdentity> DriveListModel::diskIdentity(const QString &device, quint64 size) const
{
    for (const DriveListItem *item : _drivelist) {
        // The path alone is not enough, since a node can hold another medium later; the size must
        // match too.
        if (item->device() == device && item->size() == size) {
            olvn_obrel::DiskIdentity identity = item->identity();
            identity.size = size;
            return identity;
        }
    }
    return std::nullopt;
}

void DriveListModel::processDriveList(std::vector<Drivelist::DeviceDescriptor> l)
{
    // A failed enumeration arrives as an error entry at the front. The rows stay as they are, and
    // a message equal to the last one is dropped: three failed polls with the same text give one
    // warning and one pair of signals.
    if (!l.empty() && l.front().device == Drivelist::kErrorDevice) {
        const QString message = QString::fromStdString(l.front().error);
        if (message == _lastError)
            return;
        _lastError = message;
        qWarning() << "Drive enumeration failed:" << message;
        Q_EMIT lastErrorChanged();
        Q_EMIT enumerationError(message);
        return;
    }
    // The first good snapshot after a failure withdraws the error; receivers get an empty message
    // as the sign of recovery.
    if (!_lastError.isEmpty()) {
        _lastError.clear();
        Q_EMIT lastErrorChanged();
        Q_EMIT enumerationError(QString());
    }

    // Holds the keys of disks already listed as well as new ones, because the removal pass below
    // drops each row whose key is missing here.
    QSet<QString> currentKeys;
    std::vector<NewRow> newRows;
    for (const Drivelist::DeviceDescriptor &d : l) {
        const QStringList mountpoints = toStringList(d.mountpoints);
        // Whole entries are compared: a disk mounted at /boot passes this test, one mounted at /
        // does not.
        if (mountpoints.contains(QLatin1String("/")) || mountpoints.contains(QLatin1String("C://")))
            continue;
        if (d.size == 0 && !d.isOlvnboot && !d.isFastbootStorage)
            continue;
        // A virtual disk passes only when it is writable, removable and not a system disk. Its row
        // still reports isSystem as true, see the NewRow values below.
        if (d.isVirtual && !(!d.isReadOnly && !d.isSystem && d.isRemovable))
            continue;

        // A read-only /dev/sdb of 1000 bytes with disk sequence 7 gets the key
        // "/dev/sdb:1000ro#7". A change in one of these parts makes the old row go and a new one
        // appear.
        QString key = QString::fromStdString(d.device) + QLatin1Char(':') + QString::number(d.size);
        if (d.isReadOnly)
            key += QLatin1String("ro");
        // Another medium on the same node with the same size (a card swapped between two
        // polls, a freed loop number given to the next image) is another disk: a new row.
        if (d.identity.diskSeq)
            key += QLatin1Char('#') + QString::number(*d.identity.diskSeq);
        // A second disk with the same key in one snapshot would be a second row
        // under one key; the first one stands for both.
        if (currentKeys.contains(key))
            continue;
        currentKeys.insert(key);
        if (_drivelist.contains(key))
            continue;

        newRows.push_back(NewRow{
            key,
            QString::fromStdString(d.device),
            QString::fromStdString(d.description),
            d.size,
            d.isUsb,
            d.isScsi || isNvme(d),
            d.isReadOnly,
            d.isSystem || d.isVirtual,
            mountpoints,
            toStringList(d.childDevices),
            d.isOlvnboot,
            d.isFastbootStorage,
            QString::fromStdString(d.fastbootBlockDevice),
            QString::fromStdString(d.fastbootStorageType),
            d.identity,
        });
    }

    // Rows are removed from the last to the first, so the positions in this copied key list stay
    // right for the rows still to be checked: with rows 1 and 3 gone, 3 is removed first and 1
    // keeps its number.
    const QStringList keys = _drivelist.keys();
    for (qsizetype row = keys.size() - 1; row >= 0; --row) {
        const QString &key = keys.at(row);
        if (currentKeys.contains(key))
            continue;
        DriveListItem *item = _drivelist.value(key);
        const QString device = item->device();
        qDebug() << "Drive removed:" << device;
        beginRemoveRows(QModelIndex(), static_cast<int>(row), static_cast<int>(row));
        // Deletion waits for the event loop, so the item outlives the removal signals sent below.
        item->deleteLater();
        _drivelist.remove(key);
        endRemoveRows();
        // Sent after endRemoveRows(), so a receiver that queries the model no longer finds the
        // row.
        Q_EMIT deviceRemoved(device);
    }

    for (NewRow &r : newRows) {
        // The position is worked out anew for each row, since earlier insertions shift later ones.
        // With keys a and c present, b gets row 1. The key cannot be in the map yet, because
        // listed and repeated keys were skipped above, so insert() replaces no item.
        const auto row = static_cast<int>(std::distance(_drivelist.begin(), _drivelist.lowerBound(r.key)));
        beginInsertRows(QModelIndex(), row, row);
        _drivelist.insert(r.key,
                          new DriveListItem(r.device, r.description, r.size, r.isUsb, r.isScsi, r.isReadOnly,
                                            r.isSystem, r.mountpoints, r.childDevices, r.isOlvnboot,
                                            r.isFastbootStorage, r.fastbootBlockDevice, r.fastbootStorageType,
                                            r.identity, this));
        endInsertRows();
        qDebug() << "Drive added:" << r.device;
    }
}
