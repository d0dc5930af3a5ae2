/*
 * The base class offers QML a read interface and signals, and keeps its rows and error text in
 * protected members. The derived driver inherits the constructor and adds invokable setters, so a
 * test script can fill the same object that the page under test reads.
 */
#pragma once

#include <QAbstractListModel>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>

namespace tavix::standin {

// The QML face of DriveListModel: rows given by the driver as maps keyed by
// role name, and the last enumeration error.
class DriveListModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)

public:
    explicit DriveListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    QString lastError() const { return m_lastError; }

    Q_INVOKABLE QStringList getChildDevices(const QString &device) const;

Q_SIGNALS:
    void deviceRemoved(const QString &device);
    void eventDriveListPoll(uint durationMs);
    void connectedOlvnbootChipsChanged(const QStringList &chips);
    void lastErrorChanged();
    void enumerationError(const QString &errorMessage);
    void olvnbootDeviceDetected(const QString &deviceId, uint8_t busNumber, uint8_t deviceAddress,
                                const QList<uint8_t> &portPath, uint16_t productId);

protected:
    // Protected so that the derived driver can reach it; the base's public methods offer no way to
    // change the rows.
    QList<QVariantMap> m_rows;
    QString m_lastError;
};

class DriveListModelDriver : public DriveListModel
{
    Q_OBJECT

public:
    using DriveListModel::DriveListModel;
    // QML passes a JavaScript array as a QVariantList, which is why the parameter's type differs
    // from that of m_rows.
    Q_INVOKABLE void setRows(const QVariantList &rows);
    Q_INVOKABLE void setLastError(const QString &error);
};

} // namespace tavix::standin
