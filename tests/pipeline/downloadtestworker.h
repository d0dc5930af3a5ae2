#pragma once

// What the download-loop tests share: a worker that runs the base download loop and
// base data sink (raw bytes straight onto the target, no decompression), a record of
// its end signals, and a capture of the process's debug log.

#include "downloadthread.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>

class DownloadTestWorker : public DownloadThread
{
public:
    DownloadTestWorker(const QByteArray &url, const QString &target, const QByteArray &image)
        : DownloadThread(url, target.toUtf8(), QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex())
    {
        _verifyEnabled = true;
    }

    // For driving the base sink by hand: opens the target as the preparation does.
    bool openTarget()
    {
        return _fileOps->OpenDevice(_filename.toStdString()) == olvn_obrel::FileError::Success
               && _fileOps->SetAsyncQueueDepth(debugAsyncQueueDepth);
    }
    size_t sink(const QByteArray &bytes) { return _writeData(bytes.constData(), size_t(bytes.size())); }
    void closeTarget()
    {
        _fileOps->WaitForPendingWrites();
        _fileOps->Close();
    }
    void setExpectedHash(const QByteArray &hash) { _expectedHash = hash; }

    bool isTargetOpen() const { return _fileOps && _fileOps->IsOpen(); }
    qint64 acceptedBytes() const { return _acceptedBytes; }

    std::atomic<int> successHandlerCalls{0};

protected:
    void _onDownloadSuccess() override
    {
        successHandlerCalls.fetch_add(1);
        DownloadThread::_onDownloadSuccess();
    }
};

// Every end signal and the download's diagnostic events, as they were emitted.
class WorkerRecord
{
public:
    explicit WorkerRecord(DownloadThread &worker)
    {
        QObject::connect(&worker, &DownloadThread::success, &worker, [this] { add(m_successes, QString()); },
                         Qt::DirectConnection);
        QObject::connect(&worker, &DownloadThread::error, &worker, [this](const QString &msg) { add(m_errors, msg); },
                         Qt::DirectConnection);
        QObject::connect(&worker, &DownloadThread::preparationStatusUpdate, &worker,
                         [this](const QString &msg) { add(m_statuses, msg); }, Qt::DirectConnection);
        QObject::connect(&worker, &DownloadThread::eventNetworkRetry, &worker,
                         [this](uint sleepMs, const QString &meta) {
                             add(m_retries, QString::number(sleepMs) + QLatin1Char('|') + meta);
                         },
                         Qt::DirectConnection);
        QObject::connect(&worker, &DownloadThread::eventNetworkConnectionStats, &worker,
                         [this](const QString &meta) { add(m_connectionStats, meta); }, Qt::DirectConnection);
    }

    int successes() const { return get(m_successes).size(); }
    QStringList errors() const { return get(m_errors); }
    QStringList statuses() const { return get(m_statuses); }
    // "sleepMs|metadata" per retry.
    QStringList retries() const { return get(m_retries); }
    QStringList connectionStats() const { return get(m_connectionStats); }

private:
    void add(QStringList &list, const QString &value)
    {
        QMutexLocker lock(&m_mutex);
        list << value;
    }
    QStringList get(const QStringList &list) const
    {
        QMutexLocker lock(&m_mutex);
        return list;
    }

    mutable QMutex m_mutex;
    QStringList m_successes, m_errors, m_statuses, m_retries, m_connectionStats;
};

// The process's log lines from every thread, kept while the capture exists.
class LogCapture
{
public:
    LogCapture()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }
    bool contains(const QString &text) const
    {
        const QStringList all = lines();
        return std::any_of(all.begin(), all.end(), [&](const QString &line) { return line.contains(text); });
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        LogCapture *capture = s_current;
        if (!capture)
            return;
        {
            QMutexLocker lock(&capture->m_mutex);
            capture->m_lines << message;
        }
        if (capture->m_previous)
            capture->m_previous(type, context, message);
    }

    static inline std::atomic<LogCapture *> s_current{nullptr};
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QStringList m_lines;
};

// Settings and environment of a test process that runs real workers: a private
// settings store with "eject" off (a loop device must stay attached for the checks
// that follow its write), and no proxy from the caller's environment.
inline bool prepareWorkerEnvironment(const QTemporaryDir &home)
{
    if (!home.isValid())
        return false;
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", home.filePath(QStringLiteral("cache")).toLocal8Bit());
    for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
        qunsetenv(name);
    QCoreApplication::setOrganizationName(QStringLiteral("Myrk Robot"));
    QCoreApplication::setApplicationName(QStringLiteral("Tavix Obrel"));
    QSettings settings;
    settings.setValue(QStringLiteral("eject"), false);
    settings.sync();
    return settings.status() == QSettings::NoError;
}
