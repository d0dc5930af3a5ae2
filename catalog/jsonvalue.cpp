/*
 * Reads single values out of a QJsonObject, testing the type before converting. A missing key
 * gives an undefined value, which fails the type tests just as a wrong type does, so both end in
 * the same default.
 */
#include "jsonvalue.h"

#include <QJsonValue>

namespace tavix::catalog {

QString jsonString(const QJsonObject &object, QLatin1StringView key, const QString &fallback)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : fallback;
}

qint64 jsonInteger(const QJsonObject &object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    // toInteger() gives the default for fractions and for values beyond 64 bits.
    return value.isDouble() ? value.toInteger(0) : 0;
}

bool jsonBool(const QJsonObject &object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    return value.isBool() && value.toBool();
}

QJsonArray jsonArray(const QJsonObject &object, QLatin1StringView key)
{
    // toArray() gives an empty array for a missing key or another type, so jsonStringList then
    // returns an empty list.
    return object.value(key).toArray();
}

QStringList jsonStringList(const QJsonObject &object, QLatin1StringView key)
{
    QStringList list;
    for (const QJsonValue element : jsonArray(object, key))
        list.append(element.isString() ? element.toString() : QString());
    return list;
}

} // namespace tavix::catalog
