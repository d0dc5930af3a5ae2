/*
 * Builds a set of download files in a temporary directory and answers HTTP requests for a JSON
 * catalogue that describes them. The constructor writes the image, hashes it while writing,
 * compresses it if it can, and then adds firmware, icons and an installer. serveOn() installs
 * answer() as the server's handler, which builds each reply from the stored name, size and hash.
 * The handler keeps a pointer to the catalogue, so the catalogue must outlive its use by the
 * server. Check isValid() before serving: the constructor stops at the first failure that matters.
 */
#include "samplecatalogue.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

namespace tavix::testing {
namespace {

const QString kRawImageName = QStringLiteral("tavix-sample-os.img");
const QString kFirmwareName = QStringLiteral("tavix-sample-motion.bin");
// The constructor and the version answer both build the installer's file name from this prefix,
// the latest version and ".deb", for example "TavixObrel-1.3.0.deb". Both must change together or
// the offered link finds no file.
const QString kInstallerPrefix = QStringLiteral("TavixObrel-");

// `id` names the image in the signed-url path, while `deviceId` selects the list of images for a
// device. Both are also sent in the JSON, so a client can build the next request from the previous
// answer.
struct ImageEntry {
    const char *id;
    const char *deviceId;
    const char *name;
};
constexpr ImageEntry kImages[] = {
    {"sample-os-dog", "dog-x1", "Sample OS for Dog X1"},
    {"sample-os-arm", "arm-2", "Sample OS for Arm 2"},
};

// Draws a 64 by 64 square of one colour. The top byte of `colour` is alpha, so 0xff2e7d32 is fully
// opaque. The PNG is encoded in memory, with `buffer` writing straight into `png`.
QByteArray iconPng(QRgb colour)
{
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

TestHttpResponse jsonAnswer(const QJsonObject &object)
{
    return TestHttpResponse::json(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

SampleCatalogue::SampleCatalogue(const Options &options)
    : m_options(options)
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("cannot create a temporary directory");
        return;
    }

    // An image that looks like one: stretches of zeros between stretches of noise, so
    // it compresses, but not to nothing. Its hash is the one of the uncompressed bytes.
    QFile raw(m_dir.filePath(kRawImageName));
    if (!raw.open(QIODevice::WriteOnly)) {
        m_error = raw.errorString();
        return;
    }
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    // The fixed start value makes the image repeatable: the same imageBytes always gives the same
    // bytes and hash. The state runs on from block to block, so the noise does not repeat with
    // each one.
    quint64 state = 0x9e3779b97f4a7c15ULL;
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (qint64 written = 0; written < m_options.imageBytes; written += block.size()) {
        // The last block may be shorter. With 2.5 MiB the loop writes 1 MiB, 1 MiB and 0.5 MiB;
        // the resized block.size() is also what the loop adds to `written`, so it ends exactly at
        // imageBytes. A size of 0 leaves an empty file.
        const qsizetype size = qsizetype(std::min<qint64>(block.size(), m_options.imageBytes - written));
        block.resize(size);
        for (qsizetype i = 0; i < size; ++i) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            // Of every 16 KiB, the first 4 KiB are noise and the other 12 KiB zeros: i = 5000
            // gives 5000 / 4096 = 1 and so a zero, i = 16384 gives 4, and 4 % 4 = 0 means noise
            // again. The default 32 MiB thus holds 8 MiB of noise. The noise takes the top byte of
            // the state, as the low bits of such a generator follow short cycles.
            block[i] = (i / 4096) % 4 == 0 ? char(state >> 56) : '\0';
        }
        sha256.addData(block);
        if (raw.write(block) != size) {
            m_error = raw.errorString();
            return;
        }
    }
    // Flushes what QFile still buffers, so that xz reads the complete image.
    raw.close();
    m_imageSha256 = QString::fromLatin1(sha256.result().toHex());
    m_imageSize = m_options.imageBytes;
    // The uncompressed image is the one offered unless xz succeeds below. The hash and m_imageSize
    // describe the uncompressed bytes in both cases.
    m_imageName = kRawImageName;

    const QString xz = QStandardPaths::findExecutable(QStringLiteral("xz"));
    if (!xz.isEmpty()) {
        QProcess process;
        // With -c, xz writes to standard output and keeps its input, and the redirection puts that
        // output in a file without passing it through this process.
        process.setStandardOutputFile(m_dir.filePath(kRawImageName + QStringLiteral(".xz")));
        process.start(xz, {QStringLiteral("-T0"), QStringLiteral("-3"), QStringLiteral("-c"), raw.fileName()});
        // The name changes only after a clean exit, so a partial .xz is not offered. A missing or
        // failing xz is no error: m_error stays empty and the raw image is served.
        if (process.waitForFinished(300000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
            m_imageName = kRawImageName + QStringLiteral(".xz");
    }

    // 256 KiB of 0xff with the first four bytes overwritten. The explicit length of 4 makes
    // QByteArray take exactly those bytes, and replacing four with four keeps the size.
    QByteArray firmware(256 * 1024, '\xff');
    firmware.replace(0, 4, QByteArray("\xe9\x03\x02\x20", 4));
    // The chain stops at the first file that fails, so m_error keeps the message for that one.
    const bool written = writeFile(kFirmwareName, firmware) && writeFile(QStringLiteral("dog-x1.png"), iconPng(0xff2e7d32))
        && writeFile(QStringLiteral("arm-2.png"), iconPng(0xff1565c0))
        && writeFile(kInstallerPrefix + m_options.latestVersion + QStringLiteral(".deb"),
                     "A stand-in for the installer of a newer version: this is not a package.\n");
    if (!written && m_error.isEmpty())
        m_error = QStringLiteral("cannot write the sample files");
}

// Writes one file into the scratch directory, replacing one of the same name. A short write counts
// as a failure, just as a failed open does, and both leave the reason in m_error.
bool SampleCatalogue::writeFile(const QString &name, const QByteArray &content)
{
    QFile file(m_dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
        m_error = file.errorString();
        return false;
    }
    return true;
}

bool SampleCatalogue::isValid() const
{
    // Validity is the absence of an error message, so a new step in the constructor that can fail
    // has to set m_error.
    return m_error.isEmpty();
}

QString SampleCatalogue::errorString() const
{
    return m_error;
}

QString SampleCatalogue::imagePath() const
{
    // Points to the .xz file when compression worked, else to the raw image, so the file's own
    // size and hash may differ from imageSize() and imageSha256().
    return m_dir.filePath(m_imageName);
}

QString SampleCatalogue::imageSha256() const
{
    return m_imageSha256;
}

qint64 SampleCatalogue::imageSize() const
{
    return m_imageSize;
}

void SampleCatalogue::serveOn(TestHttpServer &server, bool tls) const
{
    // Captures `this` and copies `tls`, so replies reflect the catalogue's state at the time of
    // each request.
    server.setHandler([this, tls](const TestHttpRequest &request) { return answer(request, tls); });
}

std::optional<TestHttpResponse> SampleCatalogue::answer(const TestHttpRequest &request, bool tls) const
{
    const QString base = (tls ? QStringLiteral("https://") : QStringLiteral("http://")) + QString::fromLatin1(request.header("Host"));
    const QString path = QString::fromLatin1(request.path);
    // Read from the file itself because it depends on compression: download_size is what travels
    // over the network, extract_size what is there after unpacking. Without xz the two are equal.
    const qint64 downloadSize = QFileInfo(imagePath()).size();
    const qint64 firmwareSize = QFileInfo(m_dir.filePath(kFirmwareName)).size();

    auto imageObject = [&](const ImageEntry &entry) {
        return QJsonObject{{"id", entry.id},
                           {"device_id", entry.deviceId},
                           {"name", entry.name},
                           {"version", "1.0.0"},
                           {"description", "Generated at start by the test server."},
                           {"release_date", "2026-01-01"},
                           {"download_url", base + QStringLiteral("/files/") + m_imageName},
                           {"download_size", downloadSize},
                           {"extract_size", m_imageSize},
                           {"image_sha256", m_imageSha256},
                           {"is_latest", true}};
    };
    // Both firmware entries lead to the same file; they differ in id, type, the name made from the
    // type, and flash address.
    auto firmwareObject = [&](const char *id, const char *type, const char *address) {
        return QJsonObject{{"id", id},
                           {"device_id", "dog-x1"},
                           {"name", QStringLiteral("Motion controller (%1)").arg(QLatin1String(type))},
                           {"version", "0.9.0"},
                           {"description", "A stand-in firmware image."},
                           {"release_date", "2026-01-01"},
                           {"download_url", base + QStringLiteral("/files/") + kFirmwareName},
                           {"download_size", firmwareSize},
                           {"firmware_sha256", ""},
                           {"firmware_type", type},
                           {"flash_address", address},
                           {"is_latest", true}};
    };

    if (path == QLatin1String("/api/v1/devices")) {
        const QJsonArray devices{
            QJsonObject{{"id", "dog-x1"},
                        {"name", "Dog X1"},
                        {"category", "dog"},
                        {"description", "A four-legged robot with an ESP32 motion controller."},
                        {"icon_url", base + QStringLiteral("/files/dog-x1.png")},
                        {"images", QJsonArray{base + QStringLiteral("/files/dog-x1.png")}},
                        {"doc_url", base + QStringLiteral("/docs/dog-x1")},
                        {"has_esp32", true}},
            QJsonObject{{"id", "arm-2"},
                        {"name", "Arm 2"},
                        {"category", "arm"},
                        {"description", "A desktop robot arm."},
                        {"icon_url", base + QStringLiteral("/files/arm-2.png")},
                        {"images", QJsonArray{base + QStringLiteral("/files/arm-2.png")}},
                        {"doc_url", base + QStringLiteral("/docs/arm-2")},
                        {"has_esp32", false}},
        };
        return jsonAnswer({{"devices", devices}});
    }
    // The two paths use different keys: "/api/v1/images/dog-x1" lists the images of a device,
    // while "/api/v1/images/sample-os-dog/signed-url" asks for the link to one image.
    for (const ImageEntry &entry : kImages) {
        if (path == QLatin1String("/api/v1/images/") + QLatin1String(entry.deviceId))
            return jsonAnswer({{"images", QJsonArray{imageObject(entry)}}});
        if (path == QLatin1String("/api/v1/images/") + QLatin1String(entry.id) + QLatin1String("/signed-url")) {
            return jsonAnswer({{"signed_url", base + QStringLiteral("/files/") + m_imageName + QStringLiteral("?signature=sample")},
                               {"download_size", downloadSize},
                               {"extract_size", m_imageSize},
                               {"image_sha256", m_imageSha256}});
        }
    }
    if (path == QLatin1String("/api/v1/firmware/dog-x1")) {
        return jsonAnswer({{"firmware", QJsonArray{firmwareObject("motion-serial", "serial", "0x10000"),
                                                   firmwareObject("motion-ota", "ota", "0x0")}}});
    }
    // Matches whatever firmware id stands in the middle, since one file serves them all. It has to
    // come before the broader prefix test below, which would answer with empty lists instead.
    if (path.startsWith(QLatin1String("/api/v1/firmware/")) && path.endsWith(QLatin1String("/signed-url"))) {
        return jsonAnswer({{"signed_url", base + QStringLiteral("/files/") + kFirmwareName},
                           {"download_size", firmwareSize},
                           {"firmware_sha256", ""}});
    }
    // Devices and images not matched above get empty lists rather than no answer. Both keys are
    // sent, so one reply suits either kind of request.
    if (path.startsWith(QLatin1String("/api/v1/firmware/")) || path.startsWith(QLatin1String("/api/v1/images/")))
        return jsonAnswer({{"images", QJsonArray()}, {"firmware", QJsonArray()}});
    if (path == QLatin1String("/api/v1/version")) {
        const QString installer = base + QStringLiteral("/files/") + kInstallerPrefix + m_options.latestVersion + QStringLiteral(".deb");
        return jsonAnswer({{"latest_version", m_options.latestVersion},
                           {"force_update", false},
                           {"release_notes", "A newer version, served by the test server."},
                           {"download_url_linux", installer},
                           {"download_url", installer}});
    }
    if (path.startsWith(QLatin1String("/files/"))) {
        // "/files/" is 7 characters long, so "/files/arm-2.png" leaves "arm-2.png".
        const QString name = path.mid(7);
        // Only plain names directly in the scratch directory are served: a slash, a percent sign
        // or a leading dot is refused. An empty name resolves to the directory itself and fails
        // the isFile() test.
        if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('%')) || name.startsWith(QLatin1Char('.'))
            || !QFileInfo(m_dir.filePath(name)).isFile())
            return std::nullopt;
        TestHttpResponse response;
        response.headers = {{"Content-Type", "application/octet-stream"}};
        // Hands over the path instead of the content, so answer() does not load the image into
        // memory.
        response.bodyFile = m_dir.filePath(name);
        return response;
    }
    return std::nullopt;
}

} // namespace tavix::testing
