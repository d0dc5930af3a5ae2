#include "devicelistmodel.h"

#include "cataloglistrow.h"
#include "jsonvalue.h"

using namespace tavix::catalog;

DeviceListModel::DeviceItem DeviceListModel::DeviceItem::fromJson(const QJsonObject &object)
{
    DeviceItem item;
    item.deviceId = jsonString(object, QLatin1String("id"));
    item.name = jsonString(object, QLatin1String("name"));
    item.category = jsonString(object, QLatin1String("category"));
    item.description = jsonString(object, QLatin1String("description"));
    item.iconUrl = jsonString(object, QLatin1String("icon_url"));
    item.images = jsonStringList(object, QLatin1String("images"));
    item.docUrl = jsonString(object, QLatin1String("doc_url"));
    item.hasEsp32 = jsonBool(object, QLatin1String("has_esp32"));
    return item;
}

DeviceListModel::DeviceListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int DeviceListModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: rows have no children.
    return parent.isValid() ? 0 : int(m_items.size());
}

QVariant DeviceListModel::data(const QModelIndex &index, int role) const
{
    if (!isCatalogListRow(*this, index))
        return {};
    const DeviceItem &item = m_items.at(index.row());
    switch (role) {
    case DeviceIdRole:
        return item.deviceId;
    case NameRole:
        return item.name;
    case CategoryRole:
        return item.category;
    case DescriptionRole:
        return item.description;
    case IconUrlRole:
        return item.iconUrl;
    case ImagesRole:
        return item.images;
    case DocUrlRole:
        return item.docUrl;
    case HasEsp32Role:
        return item.hasEsp32;
    default:
        return {};
    }
}

QHash<int, QByteArray> DeviceListModel::roleNames() const
{
    return {
        {DeviceIdRole, "deviceId"},
        {NameRole, "name"},
        {CategoryRole, "category"},
        {DescriptionRole, "description"},
        {IconUrlRole, "iconUrl"},
        {ImagesRole, "images"},
        {DocUrlRole, "docUrl"},
        {HasEsp32Role, "hasEsp32"},
    };
}

int DeviceListModel::count() const
{
    return int(m_items.size());
}

void DeviceListModel::loadFromJson(const QJsonArray &devices)
{
    beginResetModel();
    m_items.clear();
    m_items.reserve(devices.size());
    // An element that is no object still gives a row, with every field at its default.
    for (const QJsonValue element : devices)
        m_items.append(DeviceItem::fromJson(element.toObject()));
    endResetModel();
    Q_EMIT countChanged();
}

QVariantMap DeviceListModel::get(int index) const
{
    return catalogListRow(*this, index);
}

void DeviceListModel::clear()
{
    beginResetModel();
    m_items.clear();
    endResetModel();
    Q_EMIT countChanged();
}
