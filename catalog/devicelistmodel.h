/*
 * Defines the device rows and their roles on top of the shared list model, which supplies loading,
 * counting and row copies.
 */
#pragma once

#include "cataloglistmodel.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The robot models of the catalogue.
class DeviceListModel : public CatalogListModel
{
    Q_OBJECT

public:
    // A new field needs a role here, a case in data() and an entry in roleNames().
    enum Roles {
        // Values below Qt::UserRole are reserved for Qt; the roles run from 257 to 264.
        DeviceIdRole = Qt::UserRole + 1,
        NameRole,
        CategoryRole,
        DescriptionRole,
        IconUrlRole,
        ImagesRole,
        DocUrlRole,
        HasEsp32Role,
    };
    Q_ENUM(Roles)

    struct DeviceItem {
        QString deviceId;
        QString name;
        QString category;
        QString description;
        QString iconUrl;
        QStringList images;
        QString docUrl;
        bool hasEsp32 = false;

        static DeviceItem fromJson(const QJsonObject &object);
    };

    explicit DeviceListModel(QObject *parent = nullptr);

    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    int itemCount() const override { return int(m_items.size()); }
    // Called by the base class between its begin and end reset calls; calling it directly would
    // change rows without telling the views.
    void setItems(const QJsonArray &items) override { m_items = itemsFromJson<DeviceItem>(items); }

    QList<DeviceItem> m_items;
};
