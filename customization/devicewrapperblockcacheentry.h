#pragma once

#include <QObject>

#include <cstddef>
#include <list>

// One cached block of a DeviceWrapper: a buffer aligned to its own size, so
// that it can go to a device opened for direct I/O as it is.
class DeviceWrapperBlockCacheEntry : public QObject
{
    Q_OBJECT

public:
    DeviceWrapperBlockCacheEntry(QObject *parent, size_t blocksize);
    ~DeviceWrapperBlockCacheEntry() override;

    char *block;
    // The block was changed since it was last written to the device.
    bool dirty = false;
    // Where the wrapper keeps a clean block among its clean blocks.
    std::list<quint64>::iterator cleanPosition;
};
