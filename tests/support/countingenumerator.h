#pragma once

// A stand-in enumerator for the drive poll thread: counts and timestamps its
// calls and returns one USB disk whose size grows with every call, so each
// snapshot has a key of its own.

#include "devicedescriptor.h"
#include "drivelistmodelpollthread.h"

#include <QElapsedTimer>

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

// Must outlive every poll thread that calls it.
class CountingEnumerator
{
public:
    CountingEnumerator() { _clock.start(); }

    DriveListModelPollThread::Enumerator function()
    {
        return [this] {
            std::lock_guard lock(_mutex);
            _times.push_back(_clock.elapsed());
            Drivelist::DeviceDescriptor d;
            d.device = "/dev/sdb";
            d.size = 8000000000ULL * _times.size();
            d.isUsb = d.isRemovable = true;
            return std::vector<Drivelist::DeviceDescriptor>{d};
        };
    }

    int calls() const
    {
        std::lock_guard lock(_mutex);
        return static_cast<int>(_times.size());
    }

    // Shortest time between two consecutive calls, in milliseconds.
    qint64 shortestGap() const
    {
        std::lock_guard lock(_mutex);
        qint64 gap = std::numeric_limits<qint64>::max();
        for (size_t i = 1; i < _times.size(); ++i)
            gap = std::min(gap, _times[i] - _times[i - 1]);
        return gap;
    }

private:
    mutable std::mutex _mutex;
    std::vector<qint64> _times;
    QElapsedTimer _clock;
};
