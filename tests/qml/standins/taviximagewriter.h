#pragma once

#include <QObject>
#include <QVariantMap>

namespace tavix::standin {

// The QML face of TavixImageWriter, for pages tested before the writer is
// linked. It only records what QML asks of it; tests emit its signals.
class TavixImageWriter : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString state READ state NOTIFY stateChanged)
    Q_PROPERTY(double downloadProgress READ downloadProgress NOTIFY downloadProgressChanged)
    Q_PROPERTY(double writeProgress READ writeProgress NOTIFY writeProgressChanged)
    Q_PROPERTY(double verifyProgress READ verifyProgress NOTIFY verifyProgressChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool readingFromCache READ readingFromCache NOTIFY readingFromCacheChanged)
    Q_PROPERTY(double downloadSpeed READ downloadSpeed NOTIFY downloadSpeedChanged)
    Q_PROPERTY(double writeSpeed READ writeSpeed NOTIFY writeSpeedChanged)

public:
    enum WriteState {
        Idle,
        Preparing,
        Downloading,
        Writing,
        Verifying,
        Finalizing,
        CustomizingImage,
        Succeeded,
        Failed,
        Cancelled,
    };
    Q_ENUM(WriteState)

    explicit TavixImageWriter(QObject *parent = nullptr);

    QString state() const { return m_state; }
    double downloadProgress() const { return m_downloadProgress; }
    double writeProgress() const { return m_writeProgress; }
    double verifyProgress() const { return m_verifyProgress; }
    QString statusText() const { return m_statusText; }
    bool busy() const;
    bool readingFromCache() const { return m_readingFromCache; }
    double downloadSpeed() const { return m_downloadSpeed; }
    double writeSpeed() const { return m_writeSpeed; }

    Q_INVOKABLE void setSrc(const QString &url, qint64 downloadSize, qint64 extractSize, const QString &sha256);
    Q_INVOKABLE void setDst(const QString &device, qint64 deviceSize);
    Q_INVOKABLE bool setDst(const QString &device, qint64 deviceSize, int driveId);
    Q_INVOKABLE void startWrite();
    Q_INVOKABLE void cancelWrite();
    Q_INVOKABLE void setCustomization(const QVariantMap &settings);
    Q_INVOKABLE void formatDevice(const QString &device, const QString &fsType = QStringLiteral("fat32"));
    Q_INVOKABLE QString cacheDir() const;
    Q_INVOKABLE bool isCachingEnabled() const { return m_cachingEnabled; }
    Q_INVOKABLE void setCachingEnabled(bool enabled) { m_cachingEnabled = enabled; }
    Q_INVOKABLE bool isVerifyEnabled() const { return m_verifyEnabled; }
    Q_INVOKABLE void setVerifyEnabled(bool enabled) { m_verifyEnabled = enabled; }

Q_SIGNALS:
    void stateChanged();
    void downloadProgressChanged();
    void writeProgressChanged();
    void verifyProgressChanged();
    void statusTextChanged();
    void busyChanged();
    void readingFromCacheChanged();
    void downloadSpeedChanged();
    void writeSpeedChanged();
    void writeSucceeded();
    void writeFailed(const QString &errorMessage);
    void writeCancelled();

protected:
    QString m_state = QStringLiteral("idle");
    QString m_statusText;
    double m_downloadProgress = 0;
    double m_writeProgress = 0;
    double m_verifyProgress = 0;
    bool m_readingFromCache = false;
    double m_downloadSpeed = 0;
    double m_writeSpeed = 0;
    QStringList m_calls;
    // The reason the next startWrite() refuses with, if any.
    QString m_refusal;
    // The next setDst() with a drive id answers that the row is gone.
    bool m_dstRefused = false;

private:
    bool m_cachingEnabled = true;
    bool m_verifyEnabled = true;
};

// The stand-in as tests see it: the calls QML made, in order.
class TavixImageWriterDriver : public TavixImageWriter
{
    Q_OBJECT
    Q_PROPERTY(QStringList calls READ calls)

public:
    using TavixImageWriter::TavixImageWriter;
    QStringList calls() const { return m_calls; }

    // Sets the given properties (keys: state, statusText, readingFromCache,
    // downloadProgress, writeProgress, verifyProgress, downloadSpeed,
    // writeSpeed) as the writer's own setters do: a change signal only for a
    // changed value, busyChanged() with every change of state.
    Q_INVOKABLE void simulate(const QVariantMap &values);

    // The next startWrite() refuses as the writer does: it reports the
    // reason through writeFailed() at once and leaves every property as it is.
    Q_INVOKABLE void refuseNextStart(const QString &reason) { m_refusal = reason; }

    // The next setDst() that names a drive row answers false, as the writer
    // does once that row has left the drive list.
    Q_INVOKABLE void refuseNextDestination() { m_dstRefused = true; }
};

} // namespace tavix::standin
