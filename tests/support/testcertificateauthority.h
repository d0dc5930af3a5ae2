#pragma once

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>

namespace tavix::testing {

// A certificate authority made at test time with the openssl command, and one leaf
// certificate it signed for 127.0.0.1 and localhost. Every file lives in a temporary
// directory that goes away with the object.
class TestCertificateAuthority
{
public:
    explicit TestCertificateAuthority(const QString &commonName = QStringLiteral("Tavix Obrel Test CA"));

    TestCertificateAuthority(const TestCertificateAuthority &) = delete;
    TestCertificateAuthority &operator=(const TestCertificateAuthority &) = delete;

    bool isValid() const;
    QString errorString() const;

    QSslCertificate certificate() const;
    QString certificatePath() const;
    QSslCertificate leafCertificate() const;
    QSslKey leafKey() const;
    QString leafCertificatePath() const;
    QString leafKeyPath() const;

    // What a server presents: the leaf, its key and the chain up to this authority.
    QSslConfiguration serverConfiguration() const;

    // Adds this authority to the trust of every Qt TLS client that the process creates
    // from now on (the process-wide default configuration). The system's own trust stays.
    void trustInProcess() const;

private:
    bool run(const QStringList &arguments);

    QTemporaryDir m_dir;
    QString m_error;
    QSslCertificate m_certificate;
    QSslCertificate m_leafCertificate;
    QSslKey m_leafKey;
};

} // namespace tavix::testing
