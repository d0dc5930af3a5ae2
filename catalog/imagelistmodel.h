#pragma once

#include <QAbstractListModel>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The OS images of one robot model. Filled in one go from the array the catalogue client delivers;
// read by role name in list views and row by row through get().
class ImageListModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Roles {
        ImageIdRole = Qt::UserRole + 1,
        DeviceIdRole,
        NameRole,
        VersionRole,
        DescriptionRole,
        ReleaseDateRole,
        DownloadUrlRole,
        DownloadSizeRole,
        ExtractSizeRole,
        Sha256Role,
        IsLatestRole,
    };
    Q_ENUM(Roles)

    struct ImageItem {
        QString imageId;
        QString deviceId;
        QString name;
        QString version;
        QString description;
        QString releaseDate;
        QString downloadUrl;
        qint64 downloadSize = 0;
        qint64 extractSize = 0;
        QString sha256;
        bool isLatest = false;

        static ImageItem fromJson(const QJsonObject &object);
    };

    explicit ImageListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const;

    Q_INVOKABLE void loadFromJson(const QJsonArray &images);
    Q_INVOKABLE QVariantMap get(int index) const;
    Q_INVOKABLE void clear();

Q_SIGNALS:
    void countChanged();

private:
    QList<ImageItem> m_items;
};
