#pragma once

#include <drivelistmodelpollthread.h>

#include <QObject>
#include <QPointer>
#include <QVariantList>

class DriveListModel;

namespace tavix::standin {

// The disks that the real DriveListModel of the QML tests sees: the test
// gives the snapshots a poll of the machine would deliver, and each one
// reaches the model at once, through the slot the poll thread feeds. The
// poll thread itself is not started, so no scan of this machine's disks is
// ever shown.
class DriveSnapshotFeed : public QObject
{
    Q_OBJECT

public:
    explicit DriveSnapshotFeed(QObject *parent = nullptr);

    // The model on this feed, owned by `parent`. Its enumerator is never
    // called: the snapshots come from the test alone.
    DriveListModel *createModel(QObject *parent);

    // One snapshot: each disk is a map keyed by the fields of
    // Drivelist::DeviceDescriptor ("device", "description", "size",
    // "busType", "mountpoints", "childDevices", "isReadOnly", "isSystem",
    // "isVirtual", "isRemovable", "isUsb", "isScsi", "isOlvnboot",
    // "isFastbootStorage", "fastbootBlockDevice", "fastbootStorageType") and
    // "diskSeq", the kernel's number of the medium.
    // An unknown field is a warning, so that a misspelt one fails the test.
    Q_INVOKABLE void setDisks(const QVariantList &disks);
    // A snapshot whose enumeration failed with this message.
    Q_INVOKABLE void setEnumerationError(const QString &message);

private:
    void deliver(std::vector<Drivelist::DeviceDescriptor> snapshot);

    QPointer<DriveListModel> m_model;
};

} // namespace tavix::standin
