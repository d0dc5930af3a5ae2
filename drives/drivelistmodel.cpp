/*
 * Turns disk snapshots into the rows of a Qt list model. The poll thread's newDriveList signal
 * brings each snapshot to processDriveList, which either records a failed enumeration or filters
 * the disks, gives each a text key and compares those keys with the present rows. Known disks only
 * have their mounts refreshed, vanished ones are removed, and new ones are inserted last. The key
 * order of _drivelist is the row order, so row numbers are found by walking that map. Lookups by
 * device or drive id read the same rows.
 */
#include "drivelistmodel.h"

#include "drivelistitem.h"

#include <QDebug>
#include <QSet>

#include <algorithm>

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

// Either sign is enough, the bus type in any letter case or the device path. The result is folded
// into the row's isScsi.
bool isNvme(const Drivelist::DeviceDescriptor &d)
{
    return QString::fromStdString(d.busType).compare(QLatin1String("NVME"), Qt::CaseInsensitive) == 0
        || QString::fromStdString(d.device).startsWith(QLatin1String("/dev/nvme"));
}

// The values of a row to come, held back until the removals are done, so that scanning a snapshot
// never shifts row numbers.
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

// The run of digits from `at`, and where it ends.
QStringView digitsAt(const QString &text, qsizetype at, qsizetype &end)
{
    end = at;
    while (end < text.size() && text.at(end).isDigit())
        ++end;
    return QStringView(text).mid(at, end - at);
}

// Negative, zero or positive as a's number is below, equal to or above b's.
int compareNumbers(QStringView a, QStringView b)
{
    // Leading zeros go but the last digit stays, so "007" is compared as "7" and "000" as "0".
    while (a.size() > 1 && a.front() == u'0')
        a = a.mid(1);
    while (b.size() > 1 && b.front() == u'0')
        b = b.mid(1);
    // Without leading zeros the longer run is the larger number, and runs of equal length compare
    // as text. Nothing is converted to an integer, so a run of any length cannot overflow.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

} // namespace

// Orders keys with digit runs taken as numbers: "/dev/nvme2n1" comes before "/dev/nvme10n1",
// because the runs "2" and "10" meet at the same place and the shorter is smaller. Plain text
// order would put "10" first.
bool NaturalKeyLess::operator()(const QString &a, const QString &b) const
{
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (a.at(i).isDigit() && b.at(j).isDigit()) {
            qsizetype endA = 0;
            qsizetype endB = 0;
            const int order = compareNumbers(digitsAt(a, i, endA), digitsAt(b, j, endB));
            if (order != 0)
                return order < 0;
            // Equal numbers may differ in length, as "01" and "1" do, so each side moves on to the
            // end of its own run.
            i = endA;
            j = endB;
            continue;
        }
        if (a.at(i) != b.at(j))
            return a.at(i) < b.at(j);
        ++i;
        ++j;
    }
    // One key is used up: it is the smaller if the other still has text left.
    if (i < a.size() || j < b.size())
        return j < b.size();
    // Equal but for leading zeros: the text decides, so that different keys never tie.
    return a < b;
}

DriveListModel::DriveListModel(QObject *parent)
    : DriveListModel(DriveListModelPollThread::systemEnumerator(), DriveListModelPollThread::Timings(), parent)
{
}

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
          {Qt::UserRole + 14, "driveId"},
      }
    , _pollThread(std::move(enumerator), timings)
{
    // Connected before startPolling is called, so the first snapshot already has a receiver.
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
    // The range check must come before the walk below, since stepping past the end of the map is
    // undefined.
    if (row < 0 || row >= rowCount() || !_rolenames.contains(role))
        return QVariant();
    const DriveListItem *item = std::next(_drivelist.cbegin(), row)->second;
    // The role name doubles as the name of the item's Qt property, so a role added to _rolenames
    // needs a property of the same name in DriveListItem, or views get an invalid value.
    return item->property(_rolenames.value(role).constData());
}

QStringList DriveListModel::getChildDevices(const QString &device) const
{
    for (const auto &[key, item] : _drivelist) {
        if (item->device() == device)
            return item->childDevices();
    }
    return QStringList();
}

bool DriveListModel::hasDrive(int driveId) const
{
    return std::any_of(_drivelist.cbegin(), _drivelist.cend(),
                       [driveId](const auto &row) { return row.second->driveId() == driveId; });
}

std::optional<olvn_obrel::DiskIdentity> DriveListModel::diskIdentity(const QString &device, quint64 size) const
{
    // Device and size need not be unique to a row, as keys may also differ in the read-only mark
    // or disk sequence; the first match in key order is returned.
    for (const auto &[key, item] : _drivelist) {
        if (item->device() == device && item->size() == size) {
            olvn_obrel::DiskIdentity identity = item->identity();
            identity.size = size;
            return identity;
        }
    }
    return std::nullopt;
}

std::optional<olvn_obrel::DiskIdentity> DriveListModel::diskIdentityOfDrive(int driveId, const QString &device,
                                                                            quint64 size) const
{
    for (const auto &[key, item] : _drivelist) {
        if (item->driveId() != driveId)
            continue;
        // The id belongs to one row only, so a mismatch ends the search. A disk that was replaced
        // on the same path has a new id and is not found under the old one.
        if (item->device() != device || item->size() != size)
            return std::nullopt;
        olvn_obrel::DiskIdentity identity = item->identity();
        identity.size = size;
        return identity;
    }
    return std::nullopt;
}

void DriveListModel::processDriveList(std::vector<Drivelist::DeviceDescriptor> l)
{
    // A failed enumeration leaves the rows as they are, and the same message repeated by later
    // polls is reported only once.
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
    // The first good snapshot after a failure clears the error; the empty message tells listeners
    // so.
    if (!_lastError.isEmpty()) {
        _lastError.clear();
        Q_EMIT lastErrorChanged();
        Q_EMIT enumerationError(QString());
    }

    QSet<QString> currentKeys;
    std::vector<NewRow> newRows;
    for (const Drivelist::DeviceDescriptor &d : l) {
        const QStringList mountpoints = toStringList(d.mountpoints);
        if (mountpoints.contains(QLatin1String("/")) || mountpoints.contains(QLatin1String("C://")))
            continue;
        // A disk without a size is skipped, except for the two kinds that are listed even at size
        // zero.
        if (d.size == 0 && !d.isOlvnboot && !d.isFastbootStorage)
            continue;
        // A virtual disk stays only if it is writable, removable and not a system disk. Its row is
        // still marked as system further down.
        if (d.isVirtual && !(!d.isReadOnly && !d.isSystem && d.isRemovable))
            continue;

        // A read-only disk /dev/sdb of 32000000000 bytes with disk sequence 7 gets the key
        // "/dev/sdb:32000000000ro#7". A change in any of these parts makes the old row go and a
        // new one appear.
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
        if (const auto existing = _drivelist.find(key); existing != _drivelist.end()) {
            // The same disk, mounted or unmounted meanwhile: its row says so where it is.
            if (existing->second->setMounts(mountpoints, toStringList(d.childDevices))) {
                // The item's own signal does not reach views that read through the model, so the
                // two mount roles are announced here. Their numbers must match _rolenames.
                const QModelIndex at = index(static_cast<int>(std::distance(_drivelist.begin(), existing)));
                Q_EMIT dataChanged(at, at, {Qt::UserRole + 8, Qt::UserRole + 9});
            }
            continue;
        }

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

    // The keys are copied first because the loop below erases from the map.
    QStringList keys;
    for (const auto &[key, item] : _drivelist)
        keys.append(key);
    // Going from the last row up keeps the remaining row numbers valid: with rows 1 and 3 to
    // remove, taking out 3 first leaves 1 where it was.
    for (qsizetype row = keys.size() - 1; row >= 0; --row) {
        const QString &key = keys.at(row);
        if (currentKeys.contains(key))
            continue;
        DriveListItem *item = _drivelist.at(key);
        const QString device = item->device();
        qDebug() << "Drive removed:" << device;
        beginRemoveRows(QModelIndex(), static_cast<int>(row), static_cast<int>(row));
        // Deletion waits for the event loop, so code still holding the item during this call does
        // not lose it. The erase drops only the map's pointer.
        item->deleteLater();
        _drivelist.erase(key);
        endRemoveRows();
        // Sent after the removal is complete, so a receiver that queries the model no longer finds
        // this row. The device name was copied beforehand for this.
        Q_EMIT deviceRemoved(device);
    }

    for (NewRow &r : newRows) {
        // The place is looked up anew for each row, as earlier insertions may have shifted it, and
        // before beginInsertRows, which must be told the row that emplace will fill.
        const auto row = static_cast<int>(std::distance(_drivelist.begin(), _drivelist.lower_bound(r.key)));
        beginInsertRows(QModelIndex(), row, row);
        _drivelist.emplace(r.key,
                           new DriveListItem(r.device, r.description, r.size, r.isUsb, r.isScsi, r.isReadOnly,
                                             r.isSystem, r.mountpoints, r.childDevices, r.isOlvnboot,
                                             r.isFastbootStorage, r.fastbootBlockDevice, r.fastbootStorageType,
                                             r.identity, ++_lastDriveId, this));
        endInsertRows();
        qDebug() << "Drive added:" << r.device;
    }
}
