#pragma once

#include <QAbstractItemModel>
#include <QVariantMap>

namespace tavix::catalog {

// One row of a catalogue list model as a map keyed by role name: what the wizard keeps
// as its selection. A copy, so it outlives later reloads. Empty outside the rows.
QVariantMap catalogListRow(const QAbstractItemModel &model, int row);

// Whether `index` names a row of a flat list model (and no child of one).
bool isCatalogListRow(const QAbstractItemModel &model, const QModelIndex &index);

} // namespace tavix::catalog
