#pragma once

#include <QAbstractListModel>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The ESP32 firmware of one robot model. Filled in one go from the array the catalogue client delivers;
// read by role name in list views and row by row through get().
class FirmwareListModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Roles {
        FirmwareIdRole = Qt::UserRole + 1,
        DeviceIdRole,
        NameRole,
        VersionRole,
        DescriptionRole,
        ReleaseDateRole,
        DownloadUrlRole,
        DownloadSizeRole,
        Sha256Role,
        FirmwareTypeRole,
        FlashAddressRole,
        IsLatestRole,
    };
    Q_ENUM(Roles)

    struct FirmwareItem {
        QString firmwareId;
        QString deviceId;
        QString name;
        QString version;
        QString description;
        QString releaseDate;
        QString downloadUrl;
        qint64 downloadSize = 0;
        QString sha256;
        QString firmwareType = QStringLiteral("serial");
        QString flashAddress = QStringLiteral("0x0");
        bool isLatest = false;

        static FirmwareItem fromJson(const QJsonObject &object);
    };

    explicit FirmwareListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const;

    Q_INVOKABLE void loadFromJson(const QJsonArray &firmware);
    Q_INVOKABLE QVariantMap get(int index) const;
    Q_INVOKABLE void clear();

Q_SIGNALS:
    void countChanged();

private:
    QList<FirmwareItem> m_items;
};
