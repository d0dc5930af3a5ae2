/*
 * Serves a list of drives to QML from rows that the driver class supplies as variant maps. One
 * fixed list of names acts both as the role names and as the keys into each row, so no translation
 * table is needed. Setting the rows replaces them all inside a model reset.
 */
#include "drivelistmodel.h"

namespace tavix::standin {
namespace {

const QList<QByteArray> &roles()
{
    // A name's position sets its role number, and row maps must use these exact spellings to be
    // found.
    static const QList<QByteArray> names = {
        "device", "description", "size", "isUsb", "isScsi", "isReadOnly", "isSystem",
        "mountpoints", "childDevices", "isOlvnboot", "isFastbootStorage", "fastbootBlockDevice",
        "fastbootStorageType",
    };
    return names;
}

} // namespace

DriveListModel::DriveListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int DriveListModel::rowCount(const QModelIndex &) const
{
    return int(m_rows.size());
}

QVariant DriveListModel::data(const QModelIndex &index, int role) const
{
    // Role Qt::UserRole + 1 maps to field 0, "device"; roles outside the list give an invalid
    // QVariant.
    const int field = role - Qt::UserRole - 1;
    if (index.row() < 0 || index.row() >= m_rows.size() || field < 0 || field >= roles().size())
        return {};
    return m_rows.at(index.row()).value(QString::fromLatin1(roles().at(field)));
}

QHash<int, QByteArray> DriveListModel::roleNames() const
{
    QHash<int, QByteArray> names;
    for (int i = 0; i < roles().size(); ++i)
        names.insert(Qt::UserRole + 1 + i, roles().at(i));
    return names;
}

QStringList DriveListModel::getChildDevices(const QString &device) const
{
    // The first row whose device matches wins, and an unknown device gives an empty list.
    for (const QVariantMap &row : m_rows) {
        if (row.value(QStringLiteral("device")).toString() == device)
            return row.value(QStringLiteral("childDevices")).toStringList();
    }
    return {};
}

void DriveListModelDriver::setRows(const QVariantList &rows)
{
    beginResetModel();
    m_rows.clear();
    // A variant that doesn't hold a map adds an empty row instead of being dropped.
    for (const QVariant &row : rows)
        m_rows << row.toMap();
    endResetModel();
}

void DriveListModelDriver::setLastError(const QString &error)
{
    if (m_lastError == error)
        return;
    m_lastError = error;
    Q_EMIT lastErrorChanged();
}

} // namespace tavix::standin
