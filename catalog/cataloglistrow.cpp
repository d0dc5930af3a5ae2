/*
 * Reads rows of any flat item model through its public interface, using the model's own role names
 * as map keys.
 */
#include "cataloglistrow.h"

namespace tavix::catalog {

QVariantMap catalogListRow(const QAbstractItemModel &model, int row)
{
    QVariantMap map;
    // A negative row or one equal to the row count gives an empty map, so with 3 rows only 0 to 2
    // are read.
    if (row < 0 || row >= model.rowCount())
        return map;
    const QModelIndex index = model.index(row, 0);
    const QHash<int, QByteArray> roles = model.roleNames();
    for (auto role = roles.cbegin(); role != roles.cend(); ++role)
        map.insert(QString::fromLatin1(role.value()), model.data(index, role.key()));
    return map;
}

bool isCatalogListRow(const QAbstractItemModel &model, const QModelIndex &index)
{
    return index.isValid() && index.model() == &model && !index.parent().isValid() && index.column() == 0
        && index.row() >= 0 && index.row() < model.rowCount();
}

} // namespace tavix::catalog
