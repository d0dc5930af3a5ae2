// The sample catalogue of tavix-test-catalog-server read by the real client and models,
// so that trying the application by hand meets answers the client understands.

#include "apiclient.h"
#include "catalogbaseurl.h"
#include "devicelistmodel.h"
#include "firmwarelistmodel.h"
#include "imagelistmodel.h"
#include "samplecatalogue.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

using namespace tavix::testing;

// Serves the sample catalogue from a test server, points the real client at it and passes the
// client's answers into the three models. The steps depend on each other: the first device row
// gives the id for the image and firmware requests, and the first image row gives the id for the
// signed address. That answer is then compared with the catalogue and with the image file on disk.
class SampleCatalogueTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void clientReadsTheSampleCatalogue()
    {
        SampleCatalogue::Options options;
        options.imageBytes = 1024 * 1024;
        const SampleCatalogue catalogue(options);
        QVERIFY2(catalogue.isValid(), qPrintable(catalogue.errorString()));
        TestHttpServer server;
        QVERIFY(server.start());
        catalogue.serveOn(server, false);
        // Set before the client is created, so the address is in place for its first request.
        qputenv(tavix::catalog::kCatalogUrlVariable, server.baseUrl().toEncoded());

        ApiClient client;
        DeviceListModel devices;
        ImageListModel images;
        FirmwareListModel firmware;
        connect(&client, &ApiClient::devicesReady, &devices, &DeviceListModel::loadFromJson);
        // The signal carries a string ahead of the array, and the model takes only the array, so a
        // lambda drops the first argument.
        connect(&client, &ApiClient::imagesReady, &images, [&images](const QString &, const QJsonArray &list) { images.loadFromJson(list); });
        connect(&client, &ApiClient::firmwareReady, &firmware, [&firmware](const QString &, const QJsonArray &list) { firmware.loadFromJson(list); });
        QSignalSpy signedUrl(&client, &ApiClient::signedImageUrlReady);
        QSignalSpy update(&client, &ApiClient::updateAvailable);

        client.fetchDevices();
        client.checkVersion();
        // Replies arrive through the event loop, which this macro keeps running; row 0 can be read
        // only after the list is in.
        QTRY_COMPARE(devices.count(), 2);
        QTRY_COMPARE(update.size(), 1);
        QVERIFY(devices.get(0).value(QStringLiteral("hasEsp32")).toBool());

        const QString deviceId = devices.get(0).value(QStringLiteral("deviceId")).toString();
        client.fetchImages(deviceId);
        client.fetchFirmware(deviceId);
        QTRY_COMPARE(images.count(), 1);
        QTRY_COMPARE(firmware.count(), 2);
        client.fetchSignedImageUrl(images.get(0).value(QStringLiteral("imageId")).toString());
        QVERIFY(signedUrl.wait(10000));
        // The two sizes have different sources: argument 3 must equal the catalogue's imageSize(),
        // argument 2 the length of the file on disk.
        QCOMPARE(signedUrl.at(0).at(3).value<qint64>(), catalogue.imageSize());
        QCOMPARE(signedUrl.at(0).at(4).toString(), catalogue.imageSha256());
        QVERIFY(signedUrl.at(0).at(1).toString().startsWith(server.baseUrl().toString() + QStringLiteral("/files/")));

        QFile image(catalogue.imagePath());
        QVERIFY(image.open(QIODevice::ReadOnly));
        QCOMPARE(signedUrl.at(0).at(2).value<qint64>(), image.size());
    }
};

QTEST_GUILESS_MAIN(SampleCatalogueTest)
#include "tst_samplecatalogue.moc"
