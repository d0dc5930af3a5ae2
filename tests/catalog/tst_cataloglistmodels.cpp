// The three catalogue list models, driven through what QML sees of them (invokable
// methods, role names, count) and checked by Qt's model tester.

#include "devicelistmodel.h"
#include "firmwarelistmodel.h"
#include "imagelistmodel.h"

#include <QAbstractItemModelTester>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// Feeds small JSON arrays to the device, image and firmware models and compares the resulting rows
// with expected maps, on the same path for all three kinds. A kind string picks the model, its
// role names and its default row, so those three helpers must agree for a kind. JSON goes in
// through load() and values come back through get() and data(), which have to give the same
// answers. Other tests use one concrete model directly, to count countChanged signals and to check
// that a returned map outlives a reload.
std::unique_ptr<QAbstractListModel> makeModel(const QString &kind)
{
    if (kind == QLatin1String("device"))
        return std::make_unique<DeviceListModel>();
    if (kind == QLatin1String("image"))
        return std::make_unique<ImageListModel>();
    // Any string other than device or image ends here, and roleNamesInOrder() falls through in the
    // same way.
    return std::make_unique<FirmwareListModel>();
}

// The order is part of the check: roles() expects the name at position i under role 257 + i, so a
// new role must be added at the place its number gives it.
QStringList roleNamesInOrder(const QString &kind)
{
    if (kind == QLatin1String("device"))
        return {"deviceId", "name", "category", "description", "iconUrl", "images", "docUrl", "hasEsp32"};
    if (kind == QLatin1String("image"))
        return {"imageId", "deviceId", "name", "version", "description", "releaseDate", "downloadUrl", "downloadSize",
                "extractSize", "sha256", "isLatest"};
    return {"firmwareId", "deviceId", "name", "version", "description", "releaseDate", "downloadUrl", "downloadSize",
            "sha256", "firmwareType", "flashAddress", "isLatest"};
}

// What a row holds when its JSON says nothing usable.
QVariantMap defaultRow(const QString &kind)
{
    QVariantMap row;
    for (const QString &name : roleNamesInOrder(kind)) {
        // The types matter as much as the values, because conversions() compares metatypes. An int
        // 0 in place of qlonglong(0) would fail there, and so would an invalid QVariant in place
        // of an empty list.
        if (name == QLatin1String("images"))
            row.insert(name, QStringList());
        else if (name.endsWith(QLatin1String("Size")))
            row.insert(name, qlonglong(0));
        else if (name == QLatin1String("hasEsp32") || name == QLatin1String("isLatest"))
            row.insert(name, false);
        else
            row.insert(name, QString());
    }
    // insert() replaces the empty strings from the loop: firmware has two text fields whose
    // fallback is not empty.
    if (kind == QLatin1String("firmware")) {
        row.insert(QStringLiteral("firmwareType"), QStringLiteral("serial"));
        row.insert(QStringLiteral("flashAddress"), QStringLiteral("0x0"));
    }
    return row;
}

QJsonArray parseArray(const QByteArray &json)
{
    // Text that does not parse gives a null document, whose array() is empty. A broken fixture
    // therefore shows up as missing rows, not as an error here.
    return QJsonDocument::fromJson(json).array();
}

void load(QAbstractListModel *model, const QJsonArray &array)
{
    // The base class has no loadFromJson, so the call goes by name through the meta-object, as QML
    // does it. invokeMethod() returns false if no invokable method takes a QJsonArray.
    QVERIFY(QMetaObject::invokeMethod(model, "loadFromJson", Q_ARG(QJsonArray, array)));
}

QVariantMap get(QAbstractListModel *model, int index)
{
    QVariantMap row;
    // If the call cannot be made, row stays empty, and the key comparison in conversions() then
    // fails.
    QMetaObject::invokeMethod(model, "get", Q_RETURN_ARG(QVariantMap, row), Q_ARG(int, index));
    return row;
}

// Three robot models. (moc 6.4 misreads a quote followed by two slashes inside a raw
// string, so the fixtures here hold no URLs with a scheme.)
const QByteArray kThreeDevices =
    R"([{"id":"dog-x1","name":"Dog X1","category":"dog","description":"d","icon_url":"cdn/x1.png",)"
    R"("images":["cdn/a.png","cdn/b.png"],"doc_url":"docs/x1","has_esp32":true},)"
    R"({"id":"arm-2","name":"Arm 2"},{"id":"car-3","name":"Car 3","has_esp32":false}])";

} // namespace

class CatalogListModelsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // One row for each kind. Qt Test looks for a data function named after the test, which is why
    // roles_data() and modelTester_data() forward to this one.
    void kinds_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("devices") << "device";
        QTest::newRow("images") << "image";
        QTest::newRow("firmware") << "firmware";
    }

    void roles_data() { kinds_data(); }

    void roles()
    {
        QFETCH(QString, kind);
        const auto model = makeModel(kind);
        const QHash<int, QByteArray> roles = model->roleNames();
        const QStringList names = roleNamesInOrder(kind);
        // Equal sizes plus a match for each expected number leave no room for an extra role. For
        // devices that means exactly 257 to 264.
        QCOMPARE(roles.size(), names.size());
        for (int i = 0; i < names.size(); ++i)
            QCOMPARE(QString::fromLatin1(roles.value(257 + i)), names.at(i));

        // The first role of each kind is its own id, read from the JSON key id, so one fixture
        // serves all three.
        load(model.get(), parseArray(R"([{"id":"x"}])"));
        const QModelIndex first = model->index(0, 0);
        // 256 is Qt::UserRole itself, one below the first role in use.
        QVERIFY(!model->data(first, 256).isValid());
        // The first number past the end: 265 for devices, 268 for images and 269 for firmware.
        QVERIFY(!model->data(first, 257 + int(names.size())).isValid());
        QVERIFY(!model->data(first, Qt::DisplayRole).isValid());
        QCOMPARE(model->data(first, 257).toString(), QStringLiteral("x"));
        // With one row loaded, index(1, 0) is an invalid index, and data() has to answer it with
        // an invalid QVariant.
        QVERIFY(!model->data(model->index(1, 0), 257).isValid());
        QCOMPARE(model->rowCount(first), 0); // a flat list
    }

    // Qt's own checks of a model's consistency, through loads, reloads and clears.
    void modelTester_data() { kinds_data(); }

    void modelTester()
    {
        QFETCH(QString, kind);
        const auto model = makeModel(kind);
        // The tester follows the model's signals, so it must exist before the first load. Being
        // declared after the model, it is also destroyed before it.
        QAbstractItemModelTester tester(model.get(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        load(model.get(), parseArray(kThreeDevices));
        // Shrinks the model from three rows to two; the 5 is no object but still takes a row.
        load(model.get(), parseArray(R"([{"id":"only"}, 5])"));
        QVERIFY(QMetaObject::invokeMethod(model.get(), "clear"));
        // Loading nothing into an already empty model is the case where an insertion of zero rows
        // would break the rules for row signals.
        load(model.get(), QJsonArray());
        load(model.get(), parseArray(kThreeDevices));
        QCOMPARE(model->rowCount(), 3);
    }

    // Every load and every clear ends with exactly one countChanged, even when the
    // number of rows stays the same.
    void countChanges()
    {
        DeviceListModel model;
        // The spy keeps counting through the whole test, so the expected sizes below are running
        // totals.
        QSignalSpy count(&model, &DeviceListModel::countChanged);
        model.loadFromJson(parseArray(kThreeDevices));
        QCOMPARE(count.size(), 1);
        QCOMPARE(model.property("count").toInt(), 3);
        QCOMPARE(model.get(0).value(QStringLiteral("deviceId")).toString(), QStringLiteral("dog-x1"));
        QCOMPARE(model.get(2).value(QStringLiteral("deviceId")).toString(), QStringLiteral("car-3"));
        // The same three devices again: the count goes from 3 to 3 and the signal still has to
        // come.
        model.loadFromJson(parseArray(kThreeDevices));
        QCOMPARE(count.size(), 2);
        QCOMPARE(model.count(), 3);
        model.loadFromJson(QJsonArray());
        QCOMPARE(count.size(), 3);
        QCOMPARE(model.count(), 0);
        // The model is already empty here, and clear() still announces the count once.
        model.clear();
        QCOMPARE(count.size(), 4);
    }

    // The wizard keeps a row's map as its selection; reloading the model must not change it.
    void getReturnsCopies()
    {
        ImageListModel model;
        model.loadFromJson(parseArray(R"([{"id":"a","name":"First"},{"id":"b"}])"));
        const QVariantMap kept = model.get(0);
        // One entry for each image role, although the JSON of this row gave only two keys.
        QCOMPARE(kept.size(), 11);
        // QVariantMap sorts its keys, so the expected list is alphabetical and not in role order.
        QCOMPARE(QStringList(kept.keys()), QStringList({"description", "deviceId", "downloadSize", "downloadUrl", "extractSize",
                                                        "imageId", "isLatest", "name", "releaseDate", "sha256", "version"}));
        model.loadFromJson(parseArray(R"([{"id":"z","name":"Other"}])"));
        QCOMPARE(kept.value(QStringLiteral("name")).toString(), QStringLiteral("First"));
        QVERIFY(model.get(-1).isEmpty());
        // The reload left one row, so count() is 1, the first index past the end. Both bounds give
        // an empty map, which differs from a row of defaults.
        QVERIFY(model.get(model.count()).isEmpty());
        model.clear();
        QVERIFY(model.get(0).isEmpty());
    }

    // Each row gives one array element and lists only what should differ from defaultRow(). An
    // empty map therefore means that the whole row is defaults.
    void conversions_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("element");
        QTest::addColumn<QVariantMap>("expected"); // differences from the default row

        QTest::newRow("device, every key")
            << "device"
            << QByteArray(R"({"id":"dog-x1","name":"Dog X1","category":"dog","description":"d","icon_url":"cdn/x1.png",)"
                          R"("images":["cdn/a.png","cdn/b.png"],"doc_url":"docs/x1","has_esp32":true})")
            << QVariantMap{{"deviceId", "dog-x1"}, {"name", "Dog X1"}, {"category", "dog"}, {"description", "d"},
                           {"iconUrl", "cdn/x1.png"}, {"images", QStringList{"cdn/a.png", "cdn/b.png"}},
                           {"docUrl", "docs/x1"}, {"hasEsp32", true}};
        // An element that is not an object is kept as a default row and not skipped, so row
        // numbers stay in step with the positions in the array.
        QTest::newRow("device, a number") << "device" << QByteArray("5") << QVariantMap();
        QTest::newRow("device, a string") << "device" << QByteArray(R"("dog")") << QVariantMap();
        // The 3 becomes an empty string at index 2; the list keeps its length of three.
        QTest::newRow("device, images not all strings")
            << "device" << QByteArray(R"({"images":["a.png","b.png",3]})")
            << QVariantMap{{"images", QStringList{"a.png", "b.png", QString()}}};
        // A lone string is not wrapped into a list of one; the result is the empty list.
        QTest::newRow("device, images not an array")
            << "device" << QByteArray(R"({"images":"a.png"})") << QVariantMap();
        // Only a JSON true sets the flag. Neither 1 nor the text true is converted.
        QTest::newRow("device, flag as 1") << "device" << QByteArray(R"({"has_esp32":1})") << QVariantMap();
        QTest::newRow("device, flag as text") << "device" << QByteArray(R"({"has_esp32":"true"})") << QVariantMap();
        QTest::newRow("device, flag true") << "device" << QByteArray(R"({"has_esp32":true})")
                                           << QVariantMap{{"hasEsp32", true}};
        // A number is not turned into the text 7, and null counts as no text, so both fields end
        // up empty.
        QTest::newRow("device, id a number") << "device" << QByteArray(R"({"id":7,"name":null})") << QVariantMap();

        // Both sizes are above 4294967296, so a 32-bit step on the way would show: 5000000000
        // would come out as 705032704. The hash must come from image_sha256, and the extra sha256
        // key must be ignored.
        QTest::newRow("image, every key")
            << "image"
            << QByteArray(R"({"id":"i1","device_id":"dog-x1","name":"OS","version":"2.1","description":"d",)"
                          R"("release_date":"2026-01-02","download_url":"cdn/os.img.xz","download_size":5000000000,)"
                          R"("extract_size":16000000000,"image_sha256":"ef","is_latest":true,"sha256":"not this one"})")
            << QVariantMap{{"imageId", "i1"}, {"deviceId", "dog-x1"}, {"name", "OS"}, {"version", "2.1"},
                           {"description", "d"}, {"releaseDate", "2026-01-02"}, {"downloadUrl", "cdn/os.img.xz"},
                           {"downloadSize", qlonglong(5000000000)}, {"extractSize", qlonglong(16000000000)},
                           {"sha256", "ef"}, {"isLatest", true}};
        QTest::newRow("image, size as digits in a string")
            << "image" << QByteArray(R"({"download_size":"5000000000"})") << QVariantMap();
        // A fraction is not cut to 1; a number that is not whole counts as unusable and gives 0.
        QTest::newRow("image, size with a fraction") << "image" << QByteArray(R"({"extract_size":1.5})") << QVariantMap();
        QTest::newRow("image, latest as 1") << "image" << QByteArray(R"({"is_latest":1})") << QVariantMap();
        QTest::newRow("image, a number") << "image" << QByteArray("0") << QVariantMap();

        QTest::newRow("firmware, every key")
            << "firmware"
            << QByteArray(R"({"id":"f1","device_id":"dog-x1","name":"Motion","version":"0.9","description":"d",)"
                          R"("release_date":"2026-03-04","download_url":"cdn/f.bin","download_size":1048576,)"
                          R"("firmware_sha256":"12","firmware_type":"ota","flash_address":"0x10000","is_latest":true})")
            << QVariantMap{{"firmwareId", "f1"}, {"deviceId", "dog-x1"}, {"name", "Motion"}, {"version", "0.9"},
                           {"description", "d"}, {"releaseDate", "2026-03-04"}, {"downloadUrl", "cdn/f.bin"},
                           {"downloadSize", qlonglong(1048576)}, {"sha256", "12"}, {"firmwareType", "ota"},
                           {"flashAddress", "0x10000"}, {"isLatest", true}};
        QTest::newRow("firmware, a string") << "firmware" << QByteArray(R"("x")") << QVariantMap();
        // With the keys missing, firmwareType and flashAddress keep serial and 0x0 from
        // defaultRow().
        QTest::newRow("firmware, no type") << "firmware" << QByteArray(R"({"id":"f"})") << QVariantMap{{"firmwareId", "f"}};
        // An empty string is still a string, so it replaces serial. The fallback is for a missing
        // key or a wrong type.
        QTest::newRow("firmware, empty type") << "firmware" << QByteArray(R"({"firmware_type":""})")
                                              << QVariantMap{{"firmwareType", QString()}};
        QTest::newRow("firmware, type a number") << "firmware" << QByteArray(R"({"firmware_type":1})") << QVariantMap();
        // 65536 equals 0x10000, but it is not rewritten as hexadecimal text; the address stays
        // 0x0.
        QTest::newRow("firmware, address a number") << "firmware" << QByteArray(R"({"flash_address":65536})")
                                                    << QVariantMap();
    }

    void conversions()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, element);
        QFETCH(QVariantMap, expected);

        const auto model = makeModel(kind);
        const QJsonArray array = parseArray("[" + element + "]");
        // Catches a fixture that did not parse before the model can be blamed for it.
        QCOMPARE(array.size(), 1);
        load(model.get(), array);
        QCOMPARE(model->rowCount(), 1);

        QVariantMap want = defaultRow(kind);
        // Overwrites the defaults key by key. A misspelt key in expected adds an entry, and the
        // comparison of keys below then fails.
        want.insert(expected);

        const QVariantMap row = get(model.get(), 0);
        QCOMPARE(row.keys(), want.keys());
        for (auto it = want.cbegin(); it != want.cend(); ++it) {
            const QVariant actual = row.value(it.key());
            // Types are compared first because QVariant equality converts between number types: an
            // int 0 would equal a qlonglong 0 and pass the value check.
            QVERIFY2(actual.metaType() == it->metaType(),
                     qPrintable(QStringLiteral("%1 is a %2").arg(it.key(), QString::fromLatin1(actual.metaType().name()))));
            QVERIFY2(actual == *it, qPrintable(it.key()));
        }
        // The same values through the roles a list view reads.
        const QHash<int, QByteArray> roles = model->roleNames();
        for (auto role = roles.cbegin(); role != roles.cend(); ++role)
            QCOMPARE(model->data(model->index(0, 0), role.key()), row.value(QString::fromLatin1(*role)));
    }
};

QTEST_GUILESS_MAIN(CatalogListModelsTest)
#include "tst_cataloglistmodels.moc"
