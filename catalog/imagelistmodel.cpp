/*
 * Converts image entries from JSON into rows and serves their fields by role. An item is filled
 * once from its object and then read through data(), while the role table gives QML and the base
 * class's get() the names to ask by. Download size and extracted size are kept as separate fields.
 */
#include "imagelistmodel.h"

#include "jsonvalue.h"

using namespace tavix::catalog;

ImageListModel::ImageItem ImageListModel::ImageItem::fromJson(const QJsonObject &object)
{
    ImageItem item;
    // The JSON keys are the server's and differ from the role names: "id" becomes imageId and
    // "image_sha256" becomes sha256.
    item.imageId = jsonString(object, QLatin1String("id"));
    item.deviceId = jsonString(object, QLatin1String("device_id"));
    item.name = jsonString(object, QLatin1String("name"));
    item.version = jsonString(object, QLatin1String("version"));
    item.description = jsonString(object, QLatin1String("description"));
    item.releaseDate = jsonString(object, QLatin1String("release_date"));
    item.downloadUrl = jsonString(object, QLatin1String("download_url"));
    item.downloadSize = jsonInteger(object, QLatin1String("download_size"));
    item.extractSize = jsonInteger(object, QLatin1String("extract_size"));
    item.sha256 = jsonString(object, QLatin1String("image_sha256"));
    item.isLatest = jsonBool(object, QLatin1String("is_latest"));
    return item;
}

ImageListModel::ImageListModel(QObject *parent)
    : CatalogListModel(parent)
{
}

QVariant ImageListModel::data(const QModelIndex &index, int role) const
{
    // Rejects an invalid index, one from another model and a row past the end, so at() below gets
    // a position that exists.
    if (!isRow(index))
        return {};
    const ImageItem &item = m_items.at(index.row());
    switch (role) {
    case ImageIdRole:
        return item.imageId;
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
        // Both sizes are passed on as 64-bit integers, since an image may exceed the 2147483647
        // that a 32-bit int can hold.
        return qlonglong(item.downloadSize);
    case ExtractSizeRole:
        return qlonglong(item.extractSize);
    case Sha256Role:
        return item.sha256;
    case IsLatestRole:
        return item.isLatest;
    default:
        return {};
    }
}

QHash<int, QByteArray> ImageListModel::roleNames() const
{
    // Each role handled in data() needs an entry here; without one it cannot be reached by name.
    return {
        {ImageIdRole, "imageId"},
        {DeviceIdRole, "deviceId"},
        {NameRole, "name"},
        {VersionRole, "version"},
        {DescriptionRole, "description"},
        {ReleaseDateRole, "releaseDate"},
        {DownloadUrlRole, "downloadUrl"},
        {DownloadSizeRole, "downloadSize"},
        {ExtractSizeRole, "extractSize"},
        {Sha256Role, "sha256"},
        {IsLatestRole, "isLatest"},
    };
}
