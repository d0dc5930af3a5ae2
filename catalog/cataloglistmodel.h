#pragma once

#include <QAbstractListModel>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QVariantMap>

// What the three catalogue list models share: filled in one go from the array
// the catalogue client delivers, read by role name in list views and row by row
// through get(), with a count that QML can bind to.
class CatalogListModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int count() const { return itemCount(); }

    Q_INVOKABLE void loadFromJson(const QJsonArray &items);
    Q_INVOKABLE QVariantMap get(int index) const;
    Q_INVOKABLE void clear();

Q_SIGNALS:
    void countChanged();

protected:
    using QAbstractListModel::QAbstractListModel;

    virtual int itemCount() const = 0;
    // Replaces every row with those of `items` (empty: no rows).
    virtual void setItems(const QJsonArray &items) = 0;

    // Whether `index` names one of the rows (and no child of one).
    bool isRow(const QModelIndex &index) const;

    // An element that is no object still gives a row, with every field at its default.
    template<typename Item>
    static QList<Item> itemsFromJson(const QJsonArray &items)
    {
        QList<Item> result;
        result.reserve(items.size());
        for (const QJsonValue element : items)
            result.append(Item::fromJson(element.toObject()));
        return result;
    }
};
