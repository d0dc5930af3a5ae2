#pragma once

#include <QObject>

class DeviceWrapper;

// A bounded byte window [offset, offset + length) of a DeviceWrapper, with a
// current position. Nothing read or written through it can leave the window.
class DeviceWrapperPartition : public QObject
{
    Q_OBJECT

public:
    DeviceWrapperPartition(DeviceWrapper *device, quint64 offset, quint64 length, QObject *parent = nullptr);

    void read(char *buf, qint64 size);
    void write(const char *buf, qint64 size);
    // pos is relative to the partition's start; the very end is allowed.
    void seek(qint64 pos);

    // Absolute device byte offsets of the window.
    quint64 partitionStart() const { return _partStart; }
    quint64 partitionLength() const { return _partLength; }
    DeviceWrapper *device() const { return _device; }

protected:
    DeviceWrapper *_device;
    quint64 _partStart;
    quint64 _partLength;
    quint64 _partEnd;
    quint64 _position;
};
