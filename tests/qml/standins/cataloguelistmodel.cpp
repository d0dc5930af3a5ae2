/*
 * Implements a list model driven by a table of roles, plus three models that differ only in that
 * table. A table entry pairs the name QML uses with the key in the JSON record, and its position
 * fixes its role number. Loading keeps the JSON objects as they come, and values are looked up and
 * converted only when a view or get() asks. Replacing or clearing the rows goes through a model
 * reset followed by countChanged.
 */
#include "cataloguelistmodel.h"

namespace tavix::standin {

CatalogueListModel::CatalogueListModel(QList<Role> roles, QObject *parent)
    : QAbstractListModel(parent)
    , m_roles(std::move(roles))
{
}

int CatalogueListModel::rowCount(const QModelIndex &) const
{
    return count();
}

QVariant CatalogueListModel::data(const QModelIndex &index, int role) const
{
    // Reverses the numbering in roleNames(): Qt::UserRole + 1 is field 0, Qt::UserRole + 2 is
    // field 1. Built-in roles such as Qt::DisplayRole come out negative and are rejected by the
    // check below.
    const int field = role - Qt::UserRole - 1;
    if (index.row() < 0 || index.row() >= count() || field < 0 || field >= m_roles.size())
        return {};
    // A key absent from the record yields an invalid QVariant, not an error.
    return m_rows.at(index.row()).value(m_roles.at(field).jsonKey).toVariant();
}

QHash<int, QByteArray> CatalogueListModel::roleNames() const
{
    QHash<int, QByteArray> names;
    // The offset must match the one in data(), or QML names would fetch the wrong fields.
    for (int i = 0; i < m_roles.size(); ++i)
        names.insert(Qt::UserRole + 1 + i, m_roles.at(i).name);
    return names;
}

void CatalogueListModel::loadFromJson(const QJsonArray &array)
{
    // Rows may change only between the begin and end calls, so attached views drop their old
    // indexes and read again.
    beginResetModel();
    m_rows.clear();
    // An element that isn't an object becomes an empty row, so the count still equals the array's
    // length.
    for (const QJsonValue &value : array)
        m_rows << value.toObject();
    endResetModel();
    // Sent after the reset has ended, so handlers read the new count, and sent even if the number
    // is unchanged.
    Q_EMIT countChanged();
}

QVariantMap CatalogueListModel::get(int index) const
{
    QVariantMap row;
    // An out-of-range index gives an empty map, so callers can tell it from a real row, which has
    // an entry for each role.
    if (index < 0 || index >= count())
        return row;
    // The map is keyed by role name, not JSON key: a device record's "id" comes back as
    // "deviceId".
    for (const Role &role : m_roles)
        row.insert(QString::fromLatin1(role.name), m_rows.at(index).value(role.jsonKey).toVariant());
    return row;
}

void CatalogueListModel::clear()
{
    beginResetModel();
    m_rows.clear();
    endResetModel();
    Q_EMIT countChanged();
}

// Order matters only for role numbers: "deviceId" gets Qt::UserRole + 1 and "hasEsp32", the eighth
// entry, Qt::UserRole + 8.
DeviceListModel::DeviceListModel(QObject *parent)
    : CatalogueListModel({{"deviceId", QStringLiteral("id")},
                          {"name", QStringLiteral("name")},
                          {"category", QStringLiteral("category")},
                          {"description", QStringLiteral("description")},
                          {"iconUrl", QStringLiteral("icon_url")},
                          {"images", QStringLiteral("images")},
                          {"docUrl", QStringLiteral("doc_url")},
                          {"hasEsp32", QStringLiteral("has_esp32")}},
                         parent)
{
}

// The "sha256" role reads "image_sha256" here and "firmware_sha256" in the firmware model, so QML
// can use one name for both.
ImageListModel::ImageListModel(QObject *parent)
    : CatalogueListModel({{"imageId", QStringLiteral("id")},
                          {"deviceId", QStringLiteral("device_id")},
                          {"name", QStringLiteral("name")},
                          {"version", QStringLiteral("version")},
                          {"description", QStringLiteral("description")},
                          {"releaseDate", QStringLiteral("release_date")},
                          {"downloadUrl", QStringLiteral("download_url")},
                          {"downloadSize", QStringLiteral("download_size")},
                          {"extractSize", QStringLiteral("extract_size")},
                          {"sha256", QStringLiteral("image_sha256")},
                          {"isLatest", QStringLiteral("is_latest")}},
                         parent)
{
}

FirmwareListModel::FirmwareListModel(QObject *parent)
    : CatalogueListModel({{"firmwareId", QStringLiteral("id")},
                          {"deviceId", QStringLiteral("device_id")},
                          {"name", QStringLiteral("name")},
                          {"version", QStringLiteral("version")},
                          {"description", QStringLiteral("description")},
                          {"releaseDate", QStringLiteral("release_date")},
                          {"downloadUrl", QStringLiteral("download_url")},
                          {"downloadSize", QStringLiteral("download_size")},
                          {"sha256", QStringLiteral("firmware_sha256")},
                          {"firmwareType", QStringLiteral("firmware_type")},
                          {"flashAddress", QStringLiteral("flash_address")},
                          {"isLatest", QStringLiteral("is_latest")}},
                         parent)
{
}

} // namespace tavix::standin
