#include "cataloglistmodel.h"

int CatalogListModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: rows have no children.
    return parent.isValid() ? 0 : itemCount();
}

void CatalogListModel::loadFromJson(const QJsonArray &items)
{
    beginResetModel();
    setItems(items);
    endResetModel();
    Q_EMIT countChanged();
}

void CatalogListModel::clear()
{
    loadFromJson(QJsonArray());
}

QVariantMap CatalogListModel::get(int index) const
{
    // A copy keyed by role name: what the wizard keeps as its selection, so it
    // outlives later reloads. Empty outside the rows.
    QVariantMap map;
    if (index < 0 || index >= itemCount())
        return map;
    const QModelIndex row = this->index(index, 0);
    const QHash<int, QByteArray> roles = roleNames();
    for (auto role = roles.cbegin(); role != roles.cend(); ++role)
        map.insert(QString::fromLatin1(role.value()), data(row, role.key()));
    return map;
}

bool CatalogListModel::isRow(const QModelIndex &index) const
{
    return index.isValid() && index.model() == this && !index.parent().isValid() && index.column() == 0
        && index.row() >= 0 && index.row() < itemCount();
}
