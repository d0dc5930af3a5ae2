/*
 * Maps catalogue JSON to device rows and serves them to views by role. The base class drives
 * loading and calls back for the items; views then learn the role names and ask for one value at a
 * time.
 */
#include "devicelistmodel.h"

#include "jsonvalue.h"

using namespace tavix::catalog;

DeviceListModel::DeviceItem DeviceListModel::DeviceItem::fromJson(const QJsonObject &object)
{
    // Starting from a default item means each field has a defined value before the JSON is read.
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
    : CatalogListModel(parent)
{
}

QVariant DeviceListModel::data(const QModelIndex &index, int role) const
{
    // The check must come before at(), which requires a position inside the list.
    if (!isRow(index))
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
    // Roles without a field, Qt::DisplayRole among them, give an invalid QVariant.
    default:
        return {};
    }
}

QHash<int, QByteArray> DeviceListModel::roleNames() const
{
    // The base class's get() walks this table, so a role missing here is absent from its maps even
    // if data() handles it.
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
