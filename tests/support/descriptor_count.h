#pragma once

#include <dirent.h>

#include <QDeadlineTimer>
#include <QThread>

// The number of descriptors this process holds open (from /proc/self/fd).
inline int openDescriptorCount()
{
    DIR *directory = ::opendir("/proc/self/fd");
    if (!directory)
        return -1;
    int count = 0;
    while (const dirent *entry = ::readdir(directory)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(directory);
    return count - 1; // the listing's own descriptor
}

// Threads left running by a timed-out call release their descriptors when they end.
inline int waitForDescriptorCount(int expected, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    int count = openDescriptorCount();
    while (count != expected && !deadline.hasExpired()) {
        QThread::msleep(20);
        count = openDescriptorCount();
    }
    return count;
}
