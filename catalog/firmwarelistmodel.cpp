/*
 * Converts firmware entries from JSON into rows and exposes their fields by role. Loading goes
 * through the base class, which replaces the whole list; reading goes through data(), whose roles
 * get their QML names from roleNames(). Two fields start from defaults that are not empty.
 */
#include "firmwarelistmodel.h"

#include "jsonvalue.h"

using namespace tavix::catalog;

FirmwareListModel::FirmwareItem FirmwareListModel::FirmwareItem::fromJson(const QJsonObject &object)
{
    FirmwareItem item;
    item.firmwareId = jsonString(object, QLatin1String("id"));
    item.deviceId = jsonString(object, QLatin1String("device_id"));
    item.name = jsonString(object, QLatin1String("name"));
    item.version = jsonString(object, QLatin1String("version"));
    item.description = jsonString(object, QLatin1String("description"));
    item.releaseDate = jsonString(object, QLatin1String("release_date"));
    item.downloadUrl = jsonString(object, QLatin1String("download_url"));
    item.downloadSize = jsonInteger(object, QLatin1String("download_size"));
    item.sha256 = jsonString(object, QLatin1String("firmware_sha256"));
    // The item's own initial value, "serial", is passed as the fallback, so the default is written
    // once, in the struct. The next field does the same with "0x0".
    item.firmwareType = jsonString(object, QLatin1String("firmware_type"), item.firmwareType);
    item.flashAddress = jsonString(object, QLatin1String("flash_address"), item.flashAddress);
    item.isLatest = jsonBool(object, QLatin1String("is_latest"));
    return item;
}

FirmwareListModel::FirmwareListModel(QObject *parent)
    : CatalogListModel(parent)
{
}

QVariant FirmwareListModel::data(const QModelIndex &index, int role) const
{
    // A stale or foreign index is turned away before at() is reached, because that call needs a
    // valid position.
    if (!isRow(index))
        return {};
    const FirmwareItem &item = m_items.at(index.row());
    switch (role) {
    case FirmwareIdRole:
        return item.firmwareId;
    case DeviceIdRole:
        return item.deviceId;
    case NameRole:
        return item.name;
    case VersionRole:
        return item.version;
    case DescriptionRole:
        return item.description;
    case ReleaseDateRole:
        return item.releaseDate;
    case DownloadUrlRole:
        return item.downloadUrl;
    case DownloadSizeRole:
        // The size stays a 64-bit integer in the QVariant; 5000000000 bytes, for example, would
        // not fit in a 32-bit int.
        return qlonglong(item.downloadSize);
    case Sha256Role:
        return item.sha256;
    case FirmwareTypeRole:
        return item.firmwareType;
    case FlashAddressRole:
        return item.flashAddress;
    case IsLatestRole:
        return item.isLatest;
    default:
        return {};
    }
}

QHash<int, QByteArray> FirmwareListModel::roleNames() const
{
    // These names are the keys that delegates and the maps from get() use, so renaming one breaks
    // its readers without a compile error.
    return {
        {FirmwareIdRole, "firmwareId"},
        {DeviceIdRole, "deviceId"},
        {NameRole, "name"},
        {VersionRole, "version"},
        {DescriptionRole, "description"},
        {ReleaseDateRole, "releaseDate"},
        {DownloadUrlRole, "downloadUrl"},
        {DownloadSizeRole, "downloadSize"},
        {Sha256Role, "sha256"},
        {FirmwareTypeRole, "firmwareType"},
        {FlashAddressRole, "flashAddress"},
        {IsLatestRole, "isLatest"},
    };
}
