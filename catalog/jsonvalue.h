#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// How the catalogue's JSON values become ours: a missing key, or a value of another JSON
// type than the one expected, gives the default, never an error.
namespace tavix::catalog {

QString jsonString(const QJsonObject &object, QLatin1StringView key, const QString &fallback = {});
// A JSON number with a whole value that fits 64 bits; anything else (a fraction, a number
// out of range, digits in a string) gives 0.
qint64 jsonInteger(const QJsonObject &object, QLatin1StringView key);
// JSON true or false only; the number 1 or the string "true" give false.
bool jsonBool(const QJsonObject &object, QLatin1StringView key);
QJsonArray jsonArray(const QJsonObject &object, QLatin1StringView key);
// One string per element, in order; an element that is no string gives an empty string.
QStringList jsonStringList(const QJsonObject &object, QLatin1StringView key);

} // namespace tavix::catalog
