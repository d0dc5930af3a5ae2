/*
 * Runs the enumerator in a loop on its own thread and sends out each result, a failure included,
 * as a list. After a scan the thread sleeps for one or several pauses, depending on the mode; in
 * Paused mode it waits on the condition variable instead. The mode is shared under the mutex, the
 * stop request through an atomic flag, and both are looked at between sleeps.
 */
#include "drivelistmodelpollthread.h"

#include "drivelist.h"

#include <QDebug>
#include <QElapsedTimer>

#include <exception>
#include <utility>

namespace {

const char *modeName(DriveListModelPollThread::ScanMode mode)
{
    switch (mode) {
    case DriveListModelPollThread::Normal:
        return "Normal";
    case DriveListModelPollThread::Slow:
        return "Slow";
    case DriveListModelPollThread::Paused:
        return "Paused";
    }
    return "?";
}

} // namespace

DriveListModelPollThread::Enumerator DriveListModelPollThread::systemEnumerator()
{
    return [] { return Drivelist::ListStorageDevices(); };
}

DriveListModelPollThread::DriveListModelPollThread(QObject *parent)
    : DriveListModelPollThread(systemEnumerator(), Timings(), parent)
{
}

DriveListModelPollThread::DriveListModelPollThread(Enumerator enumerator, Timings timings, QObject *parent)
    : QThread(parent)
    , _enumerator(std::move(enumerator))
    , _timings(timings)
{
    // Queued delivery to another thread copies the argument by its registered type.
    qRegisterMetaType<std::vector<Drivelist::DeviceDescriptor>>("std::vector<Drivelist::DeviceDescriptor>");
}

DriveListModelPollThread::~DriveListModelPollThread()
{
    _stopRequested = true;
    {
        // The flag is set before the mutex is taken. A thread that tested it too early is already
        // waiting by then and gets the notification; a later test sees the flag.
        std::lock_guard lock(_mutex);
        _wakeUp.notify_all();
    }
    // A scan or sleep under way is not cut short, so this can block until it ends.
    wait();
}

void DriveListModelPollThread::startPolling()
{
    _stopRequested = false;
    start(QThread::InheritPriority);
}

void DriveListModelPollThread::setScanMode(ScanMode mode)
{
    {
        std::lock_guard lock(_mutex);
        if (mode == _scanMode)
            return;
        const ScanMode old = _scanMode;
        _scanMode = mode;
        qDebug() << "Drive scan mode changed to:" << modeName(mode);
        // Only the Paused wait listens to the condition; the sleeps in the other modes run out by
        // themselves.
        if (old == Paused && mode != Paused)
            _wakeUp.notify_all();
    }
    // Emitted unlocked: a directly connected receiver may read or set the mode.
    Q_EMIT scanModeChanged(mode);
}

DriveListModelPollThread::ScanMode DriveListModelPollThread::scanMode() const
{
    std::lock_guard lock(_mutex);
    return _scanMode;
}

void DriveListModelPollThread::run()
{
    while (!_stopRequested) {
        // Read once, so the scan and its pause follow the same mode. Switching to Paused during a
        // scan does not hold back that scan's list.
        const ScanMode cycleMode = scanMode();
        if (cycleMode == Paused) {
            std::unique_lock lock(_mutex);
            while (_scanMode == Paused && !_stopRequested)
                _wakeUp.wait_for(lock, _timings.pausedWaitSlice);
            continue;
        }

        QElapsedTimer timer;
        timer.start();
        std::vector<Drivelist::DeviceDescriptor> list;
        // An exception leaving this thread would end the process: a failed snapshot is
        // reported as the enumeration reports its own failures, and the next one is tried.
        try {
            list = _enumerator();
        } catch (const std::exception &e) {
            list = {Drivelist::enumerationErrorEntry(e.what())};
        }
        Q_EMIT newDriveList(list);
        const auto elapsed = static_cast<uint>(timer.elapsed());
        Q_EMIT eventDriveListPoll(elapsed);
        if (elapsed > 1000)
            qDebug() << "Enumerating drives took a long time:" << elapsed / 1000.0 << "seconds";

        _pause(cycleMode);
    }
}

void DriveListModelPollThread::_pause(ScanMode cycleMode)
{
    // Slow with the default timing sleeps five times 1000 ms. The split lets a stop or a switch to
    // Paused take effect after the current sleep instead of after all five seconds.
    const int pauses = cycleMode == Slow ? 5 : 1;
    for (int i = 0; i < pauses; ++i) {
        if (_stopRequested || scanMode() == Paused)
            return;
        QThread::msleep(static_cast<unsigned long>(_timings.pause.count()));
    }
}
