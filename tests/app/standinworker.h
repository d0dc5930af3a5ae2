#pragma once

// A worker whose thread runs a script of the test instead of a real write, so
// the orchestrator can be driven through every end of a write.
#include "downloadthread.h"
#include "taviximagewriter.h"

#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class StandInWorker : public DownloadThread
{
    Q_OBJECT
public:
    using Script = std::function<void(StandInWorker &)>;

    StandInWorker(TavixImageWriter::WorkerSource source, const QByteArray &src, const QByteArray &device,
                  const QByteArray &sha256, QObject *parent, Script script)
        : DownloadThread(src, device, sha256, parent)
        , source(source)
        , src(src)
        , device(device)
        , sha256(sha256)
        , m_script(std::move(script))
    {
    }

    // The script belongs to this class: its thread must end before it goes.
    ~StandInWorker() override
    {
        _cancelled.store(true);
        wait();
    }

    const TavixImageWriter::WorkerSource source;
    const QByteArray src;
    const QByteArray device;
    const QByteArray sha256;
    // Opened by the test to let a script that waits on it go on.
    std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(false);

    QString cacheFile() const { return _cacheFilePath; }
    std::optional<olvn_obrel::DiskIdentity> expectedDisk() const { return _expectedDisk; }
    bool cancelled() const { return _cancelled.load(); }

    // Script helpers, called on the worker's thread.
    bool reportSuccess() { return _emitSuccessOnce(); }
    void reportError(const QString &msg) { _onDownloadError(msg); }
    void reportStatus(const QString &msg) { emit preparationStatusUpdate(msg); }
    void reportFinalizing() { emit finalizing(); }
    // Waits until the gate opens (or, when honourCancel, the write is cancelled);
    // true when the gate opened.
    bool waitForGate(bool honourCancel = true)
    {
        while (!gate->load()) {
            if (honourCancel && _cancelled.load())
                return false;
            QThread::msleep(5);
        }
        return true;
    }

protected:
    void run() override
    {
        if (m_script)
            m_script(*this);
    }

private:
    Script m_script;
};
