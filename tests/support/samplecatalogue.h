#pragma once

#include "testhttpserver.h"

#include <QString>
#include <QTemporaryDir>

namespace tavix::testing {

// A small catalogue to try the application against on one machine: two robot models,
// an OS image made at start (compressed with xz when the command is there), ESP32
// firmware, an icon, and a newer application version whose "installer" is a stand-in.
// Files are served with byte ranges, as a download server would.
class SampleCatalogue
{
public:
    struct Options {
        qint64 imageBytes = 32 * 1024 * 1024;
        QString latestVersion = QStringLiteral("1.3.0");
    };

    explicit SampleCatalogue(const Options &options);

    bool isValid() const;
    QString errorString() const;
    // Answers every catalogue path and file on `server`; URLs in the answers take the
    // scheme of `tls` and the host the client asked for.
    void serveOn(TestHttpServer &server, bool tls) const;

    QString imagePath() const;
    QString imageSha256() const;
    qint64 imageSize() const;

private:
    std::optional<TestHttpResponse> answer(const TestHttpRequest &request, bool tls) const;
    bool writeFile(const QString &name, const QByteArray &content);

    QTemporaryDir m_dir;
    QString m_error;
    Options m_options;
    QString m_imageName;
    QString m_imageSha256;
    qint64 m_imageSize = 0;
};

} // namespace tavix::testing
