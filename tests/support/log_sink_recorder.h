/*
 * Installs a global log callback that appends each line under a mutex, and lets the test read
 * copies of the list. The callback captures this, so the object must stay where it is and cannot
 * be copied. The destructor sets the global to null and does not restore an earlier callback, so
 * use one recorder at a time.
 */
#pragma once

#include "file_operations.h"

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>

// Connects olvn_obrel::g_logCallback to a list while it exists; lines may come from any thread.
class LogSinkRecorder {
public:
    LogSinkRecorder()
    {
        olvn_obrel::g_logCallback = [this](const std::string &line) {
            QMutexLocker lock(&m_mutex);
            m_lines << QString::fromStdString(line);
        };
    }
    ~LogSinkRecorder() { olvn_obrel::g_logCallback = nullptr; }
    LogSinkRecorder(const LogSinkRecorder &) = delete;
    LogSinkRecorder &operator=(const LogSinkRecorder &) = delete;

    QStringList lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_lines.clear();
    }
    bool contains(const QString &line) const { return lines().contains(line); }
    bool containsPrefix(const QString &prefix) const
    {
        // Searches a copy, so logging threads are not held up meanwhile.
        const QStringList all = lines();
        return std::any_of(all.begin(), all.end(), [&](const QString &line) { return line.startsWith(prefix); });
    }

private:
    mutable QMutex m_mutex;
    QStringList m_lines;
};
