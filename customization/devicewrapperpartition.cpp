/*
 * Maps partition-relative access onto absolute device offsets. A seek sets the absolute position,
 * and each read or write starts there and then advances it, so consecutive calls continue where
 * the last one ended.
 */
#include "devicewrapperpartition.h"

#include "devicewrapper.h"

#include <limits>
#include <stdexcept>

DeviceWrapperPartition::DeviceWrapperPartition(DeviceWrapper *device, quint64 offset, quint64 length, QObject *parent)
    : QObject(parent)
    , _device(device)
    , _partStart(offset)
    , _partLength(length)
    , _partEnd(offset + length)
    , _position(offset)
{
    if (length > std::numeric_limits<quint64>::max() - offset)
        throw std::runtime_error("Partition offset/size overflow");
}

void DeviceWrapperPartition::read(char *buf, qint64 size)
{
    // The room left is found by subtraction because _position + size could wrap; this holds as
    // long as _position stays at or below _partEnd.
    if (size < 0 || _partEnd - _position < quint64(size))
        throw std::runtime_error("Error: trying to read beyond partition");
    _device->pread(buf, size, _position);
    _position += size;
}

void DeviceWrapperPartition::write(const char *buf, qint64 size)
{
    if (size < 0 || _partEnd - _position < quint64(size))
        throw std::runtime_error("Error: trying to write beyond partition");
    _device->pwrite(buf, size, _position);
    _position += size;
}

void DeviceWrapperPartition::seek(qint64 pos)
{
    if (pos < 0 || quint64(pos) > _partLength)
        throw std::runtime_error("Error: trying to seek beyond partition");
    _position = _partStart + pos;
}
