#pragma once

#include <QAbstractListModel>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The robot models of the catalogue. Filled in one go from the array the catalogue client delivers;
// read by role name in list views and row by row through get().
class DeviceListModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Roles {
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

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const;

    Q_INVOKABLE void loadFromJson(const QJsonArray &devices);
    Q_INVOKABLE QVariantMap get(int index) const;
    Q_INVOKABLE void clear();

Q_SIGNALS:
    void countChanged();

private:
    QList<DeviceItem> m_items;
};
