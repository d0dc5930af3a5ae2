/*
 * Makes a throwaway certificate authority and a server certificate signed by it, using the openssl
 * command, and loads them into Qt's types. The constructor runs three commands in a fixed order:
 * the self-signed authority, the leaf key with its request, and the signature that joins them.
 * Keys and certificates lie in a temporary directory owned by the object, so the returned paths
 * hold only while it lives. A server takes serverConfiguration(), and clients in the same process
 * accept it after trustInProcess().
 */
#include "testcertificateauthority.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace tavix::testing {
namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, which yields a null certificate or key; the
    // constructor tests for that after loading.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TestCertificateAuthority::TestCertificateAuthority(const QString &commonName)
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("cannot create a temporary directory");
        return;
    }
    const QString ecKey = QStringLiteral("ec_paramgen_curve:prime256v1");
    QFile extensions(m_dir.filePath(QStringLiteral("leaf.ext")));
    if (!extensions.open(QIODevice::WriteOnly)
        || extensions.write("basicConstraints=critical,CA:FALSE\n"
                            "keyUsage=critical,digitalSignature\n"
                            "extendedKeyUsage=serverAuth\n"
                            "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                            "subjectKeyIdentifier=hash\n"
                            "authorityKeyIdentifier=keyid\n")
            < 0) {
        m_error = QStringLiteral("cannot write the leaf extensions");
        return;
    }
    // Flushes the extensions, which openssl reads by file name in the third command.
    extensions.close();

    // Each command uses files from earlier ones: signing needs ca.pem, ca.key and leaf.csr. The &&
    // chain stops at the first failure, and run() has then set m_error. -nodes leaves the keys
    // without a passphrase, so nothing prompts for one and Qt can load the leaf key directly. The
    // serial file is named explicitly to keep it in the scratch directory too. The certificates
    // last three days.
    const bool made =
        run({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
             QStringLiteral("-pkeyopt"), ecKey, QStringLiteral("-nodes"), QStringLiteral("-keyout"),
             m_dir.filePath(QStringLiteral("ca.key")), QStringLiteral("-out"), certificatePath(),
             QStringLiteral("-days"), QStringLiteral("3"), QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName,
             QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
             QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")})
        && run({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"), ecKey,
                QStringLiteral("-nodes"), QStringLiteral("-keyout"), leafKeyPath(), QStringLiteral("-out"),
                m_dir.filePath(QStringLiteral("leaf.csr")), QStringLiteral("-subj"), QStringLiteral("/CN=localhost")})
        && run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), m_dir.filePath(QStringLiteral("leaf.csr")),
                QStringLiteral("-CA"), certificatePath(), QStringLiteral("-CAkey"), m_dir.filePath(QStringLiteral("ca.key")),
                QStringLiteral("-CAcreateserial"), QStringLiteral("-CAserial"), m_dir.filePath(QStringLiteral("ca.srl")),
                QStringLiteral("-days"), QStringLiteral("3"), QStringLiteral("-extfile"), extensions.fileName(),
                QStringLiteral("-out"), leafCertificatePath()});
    if (!made)
        return;

    m_certificate = QSslCertificate(readFile(certificatePath()), QSsl::Pem);
    m_leafCertificate = QSslCertificate(readFile(leafCertificatePath()), QSsl::Pem);
    // Unlike a certificate, a key must be loaded with its algorithm named; Ec matches the
    // prime256v1 curve requested above.
    m_leafKey = QSslKey(readFile(leafKeyPath()), QSsl::Ec, QSsl::Pem);
    if (m_certificate.isNull() || m_leafCertificate.isNull() || m_leafKey.isNull())
        m_error = QStringLiteral("openssl made files that Qt cannot read");
}

// Runs one openssl command to its end. Both output channels are merged because openssl reports
// problems on standard error, and that text goes into m_error after the subcommand, as in "openssl
// req failed: ...".
bool TestCertificateAuthority::run(const QStringList &arguments)
{
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty()) {
        m_error = QStringLiteral("the openssl command is not installed");
        return false;
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(openssl, arguments);
    // Failing to start, running past the limit, crashing and a non-zero exit code all count as
    // failure.
    if (!process.waitForFinished(600000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        m_error = QStringLiteral("openssl %1 failed: %2").arg(arguments.first(), QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

bool TestCertificateAuthority::isValid() const
{
    return m_error.isEmpty();
}

QString TestCertificateAuthority::errorString() const
{
    return m_error;
}

QSslCertificate TestCertificateAuthority::certificate() const
{
    return m_certificate;
}

QString TestCertificateAuthority::certificatePath() const
{
    // The constructor passes this path to openssl as the output file and later reads the result
    // from it, so the name is kept in this one place.
    return m_dir.filePath(QStringLiteral("ca.pem"));
}

QSslCertificate TestCertificateAuthority::leafCertificate() const
{
    return m_leafCertificate;
}

QSslKey TestCertificateAuthority::leafKey() const
{
    return m_leafKey;
}

QString TestCertificateAuthority::leafCertificatePath() const
{
    return m_dir.filePath(QStringLiteral("leaf.pem"));
}

QString TestCertificateAuthority::leafKeyPath() const
{
    return m_dir.filePath(QStringLiteral("leaf.key"));
}

QSslConfiguration TestCertificateAuthority::serverConfiguration() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // The server's own certificate must come first, followed by its issuer; the private key set
    // next belongs to that first one.
    configuration.setLocalCertificateChain({m_leafCertificate, m_certificate});
    configuration.setPrivateKey(m_leafKey);
    // The server does not ask clients for a certificate.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

void TestCertificateAuthority::trustInProcess() const
{
    // Starts from the current default, so authorities already accepted stay accepted. The default
    // applies to new connections, so call this before the client connects. The setting is
    // process-wide and outlasts this object.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates({m_certificate});
    QSslConfiguration::setDefaultConfiguration(configuration);
}

} // namespace tavix::testing
