#pragma once

#include <QAbstractListModel>
#include <QJsonArray>
#include <QJsonObject>

namespace tavix::standin {

// What the three catalogue list models share, reduced to what QML reads:
// rows straight from the JSON objects, roles named after the record fields.
class CatalogueListModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    struct Role {
        QByteArray name;
        QString jsonKey;
    };

    CatalogueListModel(QList<Role> roles, QObject *parent);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return int(m_rows.size()); }

    Q_INVOKABLE void loadFromJson(const QJsonArray &array);
    Q_INVOKABLE QVariantMap get(int index) const;
    Q_INVOKABLE void clear();

Q_SIGNALS:
    void countChanged();

private:
    QList<Role> m_roles;
    QList<QJsonObject> m_rows;
};

class DeviceListModel : public CatalogueListModel
{
    Q_OBJECT
public:
    explicit DeviceListModel(QObject *parent = nullptr);
};

class ImageListModel : public CatalogueListModel
{
    Q_OBJECT
public:
    explicit ImageListModel(QObject *parent = nullptr);
};

class FirmwareListModel : public CatalogueListModel
{
    Q_OBJECT
public:
    explicit FirmwareListModel(QObject *parent = nullptr);
};

} // namespace tavix::standin
