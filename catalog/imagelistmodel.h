/*
 * Keeps a list of image records and presents it as a Qt list model. The private overrides
 * itemCount and setItems are reached through the base class; setItems parses a JSON array into
 * records and replaces the whole list at once.
 */
#pragma once

#include "cataloglistmodel.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The OS images of one robot model.
class ImageListModel : public CatalogListModel
{
    Q_OBJECT

public:
    enum Roles {
        // Starts above Qt::UserRole to stay clear of Qt's built-in roles. The others count up from
        // here, so inserting one renumbers those after it.
        ImageIdRole = Qt::UserRole + 1,
        DeviceIdRole,
        NameRole,
        VersionRole,
        DescriptionRole,
        ReleaseDateRole,
        DownloadUrlRole,
        DownloadSizeRole,
        ExtractSizeRole,
        Sha256Role,
        IsLatestRole,
    };
    Q_ENUM(Roles)

    struct ImageItem {
        QString imageId;
        QString deviceId;
        QString name;
        QString version;
        QString description;
        QString releaseDate;
        QString downloadUrl;
        qint64 downloadSize = 0;
        qint64 extractSize = 0;
        QString sha256;
        bool isLatest = false;

        static ImageItem fromJson(const QJsonObject &object);
    };

    explicit ImageListModel(QObject *parent = nullptr);

    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    int itemCount() const override { return int(m_items.size()); }
    void setItems(const QJsonArray &items) override { m_items = itemsFromJson<ImageItem>(items); }

    QList<ImageItem> m_items;
};
