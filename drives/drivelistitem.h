#pragma once

#include "diskidentity.h"

#include <QObject>
#include <QString>
#include <QStringList>

// One row of the drive list: a disk as it was when it was inserted, but for its
// mounts, which follow the disk. A disk whose key changes becomes a new row,
// with a new drive id.
class DriveListItem : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString device READ device CONSTANT)
    Q_PROPERTY(QString description READ description CONSTANT)
    Q_PROPERTY(quint64 size READ size CONSTANT)
    Q_PROPERTY(QStringList mountpoints READ mountpoints NOTIFY mountsChanged)
    Q_PROPERTY(QStringList childDevices READ childDevices NOTIFY mountsChanged)
    Q_PROPERTY(bool isUsb READ isUsb CONSTANT)
    Q_PROPERTY(bool isScsi READ isScsi CONSTANT)
    Q_PROPERTY(bool isReadOnly READ isReadOnly CONSTANT)
    Q_PROPERTY(bool isSystem READ isSystem CONSTANT)
    Q_PROPERTY(bool isOlvnboot READ isOlvnboot CONSTANT)
    Q_PROPERTY(bool isFastbootStorage READ isFastbootStorage CONSTANT)
    Q_PROPERTY(QString fastbootBlockDevice READ fastbootBlockDevice CONSTANT)
    Q_PROPERTY(QString fastbootStorageType READ fastbootStorageType CONSTANT)
    Q_PROPERTY(int driveId READ driveId CONSTANT)

public:
    DriveListItem(QString device, QString description, quint64 size, bool isUsb, bool isScsi, bool isReadOnly,
                  bool isSystem, QStringList mountpoints, QStringList childDevices, bool isOlvnboot,
                  bool isFastbootStorage, QString fastbootBlockDevice, QString fastbootStorageType,
                  olvn_obrel::DiskIdentity identity, int driveId, QObject *parent = nullptr);

    QString device() const { return _device; }
    QString description() const { return _description; }
    quint64 size() const { return _size; }
    QStringList mountpoints() const { return _mountpoints; }
    QStringList childDevices() const { return _childDevices; }
    bool isUsb() const { return _isUsb; }
    bool isScsi() const { return _isScsi; }
    bool isReadOnly() const { return _isReadOnly; }
    bool isSystem() const { return _isSystem; }
    bool isOlvnboot() const { return _isOlvnboot; }
    bool isFastbootStorage() const { return _isFastbootStorage; }
    QString fastbootBlockDevice() const { return _fastbootBlockDevice; }
    QString fastbootStorageType() const { return _fastbootStorageType; }
    // The disk this row was made for, for checking that a chosen path still leads to it.
    const olvn_obrel::DiskIdentity &identity() const { return _identity; }
    // Unique among the rows the model ever made: what a choice of this row holds on to.
    int driveId() const { return _driveId; }

    // Whether the mounts differed.
    bool setMounts(const QStringList &mountpoints, const QStringList &childDevices);

    // Size in decimal gigabytes, rounded down.
    Q_INVOKABLE int sizeInGb();

Q_SIGNALS:
    void mountsChanged();

private:
    const QString _device;
    const QString _description;
    const quint64 _size;
    const bool _isUsb;
    const bool _isScsi;
    const bool _isReadOnly;
    const bool _isSystem;
    QStringList _mountpoints;
    QStringList _childDevices;
    const bool _isOlvnboot;
    const bool _isFastbootStorage;
    const QString _fastbootBlockDevice;
    const QString _fastbootStorageType;
    const olvn_obrel::DiskIdentity _identity;
    const int _driveId;
};
