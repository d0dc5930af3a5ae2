#pragma once

#include "devicedescriptor.h"

#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

// Takes a disk snapshot about once a second and hands each one to the GUI
// thread through newDriveList. The writer pauses it while a write runs.
class DriveListModelPollThread : public QThread
{
    Q_OBJECT

public:
    enum ScanMode {
        Normal = 0, // scan, then pause once
        Slow = 1,   // scan, then pause five times
        Paused = 2, // no scans until the mode changes or the thread stops
    };
    Q_ENUM(ScanMode)

    using Enumerator = std::function<std::vector<Drivelist::DeviceDescriptor>()>;

    struct Timings {
        std::chrono::milliseconds pause{1000};          // one pause between two scans
        std::chrono::milliseconds pausedWaitSlice{500}; // longest wait while paused before looking again
    };

    // Drivelist::ListStorageDevices() on the live system.
    static Enumerator systemEnumerator();

    // Polls the live system.
    explicit DriveListModelPollThread(QObject *parent = nullptr);
    // Polls `enumerator` instead, with the given timings.
    DriveListModelPollThread(Enumerator enumerator, Timings timings, QObject *parent = nullptr);
    // Asks the thread to stop, wakes it and waits for it to end.
    ~DriveListModelPollThread() override;

    // Clears an earlier stop request and starts the thread.
    void startPolling();

    void setScanMode(ScanMode mode);
    ScanMode scanMode() const;

Q_SIGNALS:
    void newDriveList(std::vector<Drivelist::DeviceDescriptor> list);
    void scanModeChanged(DriveListModelPollThread::ScanMode mode);
    void eventDriveListPoll(uint durationMs);

protected:
    void run() override;

private:
    void _pause(ScanMode cycleMode);

    std::atomic_bool _stopRequested{false};
    ScanMode _scanMode = Normal;
    // Standard primitives rather than QMutex/QWaitCondition: the wait releases
    // the lock inside the standard library, where ThreadSanitizer can see it.
    mutable std::mutex _mutex;
    std::condition_variable _wakeUp;
    const Enumerator _enumerator;
    const Timings _timings;
};
