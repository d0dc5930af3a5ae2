#pragma once

#include "devicedescriptor.h"
#include "drivelistmodelpollthread.h"

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <map>
#include <optional>

class DriveListItem;

// Row order: device paths as a person reads them, numbers by their value, so
// /dev/loop2 comes before /dev/loop10 and a new disk of a higher number comes
// last instead of between the rows the user is looking at.
struct NaturalKeyLess {
    bool operator()(const QString &a, const QString &b) const;
};

// The disks the storage page offers as write targets. Each snapshot of the
// poll thread is filtered and diffed against the current rows, so rows come
// and go only where a disk came, went or changed its key; a disk whose mounts
// change keeps its row, updated in place.
class DriveListModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("DriveListModel is created by the application itself and cannot be created in QML")
    Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)

public:
    explicit DriveListModel(QObject *parent = nullptr);
    // Polls `enumerator` with the given timings instead of the live system.
    DriveListModel(DriveListModelPollThread::Enumerator enumerator, DriveListModelPollThread::Timings timings,
                   QObject *parent = nullptr);
    ~DriveListModel() override;

    // Starts the poll thread; the first snapshot arrives through the event loop.
    void startPolling();
    // The poll thread, for switching its scan mode while a write runs.
    DriveListModelPollThread *pollThread() { return &_pollThread; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QHash<int, QByteArray> roleNames() const override;
    QVariant data(const QModelIndex &index, int role) const override;

    QString lastError() const { return _lastError; }

    Q_INVOKABLE QStringList getChildDevices(const QString &device) const;
    // Whether the row with this drive id is still listed.
    Q_INVOKABLE bool hasDrive(int driveId) const;

    // The identity of the listed disk with this path and size, as it was when
    // its row appeared (rows never change); nothing when no such disk is listed.
    std::optional<olvn_obrel::DiskIdentity> diskIdentity(const QString &device, quint64 size) const;
    // The same for the row with this drive id, while it is listed with this path and size.
    std::optional<olvn_obrel::DiskIdentity> diskIdentityOfDrive(int driveId, const QString &device, quint64 size) const;

public Q_SLOTS:
    void processDriveList(std::vector<Drivelist::DeviceDescriptor> l);

Q_SIGNALS:
    void deviceRemoved(QString device);
    void eventDriveListPoll(uint durationMs);
    void connectedOlvnbootChipsChanged(QStringList chips);
    void lastErrorChanged();
    void enumerationError(QString errorMessage);
    void olvnbootDeviceDetected(QString deviceId, quint8 busNumber, quint8 deviceAddress, QList<quint8> portPath,
                                quint16 productId);

private:
    std::map<QString, DriveListItem *, NaturalKeyLess> _drivelist; // key order is row order
    int _lastDriveId = 0;
    QHash<int, QByteArray> _rolenames;
    DriveListModelPollThread _pollThread;      // declared after the rows: stopped and joined before they go
    QString _lastError;
    QStringList _connectedOlvnbootChips;
};
