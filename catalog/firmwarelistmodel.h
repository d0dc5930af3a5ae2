/*
 * Defines the firmware rows and their roles, leaving loading, counting and row copies to the
 * shared list model.
 */
#pragma once

#include "cataloglistmodel.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The ESP32 firmware of one robot model.
class FirmwareListModel : public CatalogListModel
{
    Q_OBJECT

public:
    // Role numbers belong to this model alone: NameRole is 259 here but 258 in the device model,
    // so code serving both should go by role name.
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
        // Kept when an element is no object, and used as the fallback while parsing; the same
        // holds for the flash address below.
        QString firmwareType = QStringLiteral("serial");
        // Text, not a number: the model hands it on without parsing it.
        QString flashAddress = QStringLiteral("0x0");
        bool isLatest = false;

        static FirmwareItem fromJson(const QJsonObject &object);
    };

    explicit FirmwareListModel(QObject *parent = nullptr);

    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    int itemCount() const override { return int(m_items.size()); }
    void setItems(const QJsonArray &items) override { m_items = itemsFromJson<FirmwareItem>(items); }

    QList<FirmwareItem> m_items;
};
