// tavix-test-catalog-server: the sample catalogue on 127.0.0.1, to try the application
// end to end on one machine. A test tool; the application never starts it.
//
//   tavix-test-catalog-server [--port N] [--tls] [--image-mib N] [--latest VERSION]
//   TAVIX_CATALOG_URL=<printed origin> tavixobrel

#include "samplecatalogue.h"
#include "testcertificateauthority.h"
#include "testhttpserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace tavix::testing;

namespace {

// Written by the signal handler at index 1 and watched by the event loop at index 0. It sits at
// file scope because a signal handler is passed no context of its own, and holds -1 until pipe()
// fills it.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, where Qt calls and stdio are not allowed but write() is. The byte's
// value carries no meaning: its arrival makes the read end readable, and that wakes the event
// loop.
void onSignal(int)
{
    const char byte = 1;
    (void)!write(g_signalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tavix-test-catalog-server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Serves a small sample catalogue on 127.0.0.1 for trying the application."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port to listen on (0: any free one)."),
                                        QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption tlsOption(QStringLiteral("tls"),
                                       QStringLiteral("Serve HTTPS with a certificate authority made at start."));
    const QCommandLineOption imageOption(QStringLiteral("image-mib"), QStringLiteral("Size of the generated OS image in MiB."),
                                         QStringLiteral("mib"), QStringLiteral("32"));
    const QCommandLineOption latestOption(QStringLiteral("latest"), QStringLiteral("Application version to announce."),
                                          QStringLiteral("version"), QStringLiteral("1.3.0"));
    parser.addOptions({portOption, tlsOption, imageOption, latestOption});
    // Exits the process itself on --help or an unknown option, so that happens before any image is
    // generated.
    parser.process(app);

    SampleCatalogue::Options options;
    // Text that is not a number parses as 0 and is raised to 1 MiB. Widening to qint64 before
    // multiplying matters: 4096 MiB is 4294967296 bytes, which would overflow an int.
    options.imageBytes = qint64(std::max(1, parser.value(imageOption).toInt())) * 1024 * 1024;
    options.latestVersion = parser.value(latestOption);
    std::fprintf(stderr, "Generating a %lld MiB sample image...\n", options.imageBytes / 1048576);
    const SampleCatalogue catalogue(options);
    if (!catalogue.isValid()) {
        std::fprintf(stderr, "cannot prepare the sample catalogue: %s\n", qPrintable(catalogue.errorString()));
        return 1;
    }

    const bool tls = parser.isSet(tlsOption);
    // Declared before the server and so destroyed after it, which keeps the authority alive as
    // long as the server that was started with it. Stays null without --tls.
    std::unique_ptr<TestCertificateAuthority> authority;
    TestHttpServer server;
    const quint16 port = quint16(parser.value(portOption).toUInt());
    bool started = false;
    if (tls) {
        authority = std::make_unique<TestCertificateAuthority>();
        if (!authority->isValid()) {
            std::fprintf(stderr, "cannot make the test certificate authority: %s\n", qPrintable(authority->errorString()));
            return 1;
        }
        started = server.startTls(*authority, port);
    } else {
        started = server.start(port);
    }
    if (!started) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%u\n", unsigned(port));
        return 1;
    }
    catalogue.serveOn(server, tls);

    const QString origin = server.baseUrl().toString();
    // The origin is the only thing main itself prints to stdout; progress and hints go to stderr,
    // so a script can capture the address alone.
    std::printf("%s\n", qPrintable(origin));
    std::fprintf(stderr, "Catalogue at %s/api/v1; image %s (sha256 %s)\n", qPrintable(origin),
                 qPrintable(catalogue.imagePath()), qPrintable(catalogue.imageSha256()));
    std::fprintf(stderr, "Start the application with TAVIX_CATALOG_URL=%s\n", qPrintable(origin));
    if (tls)
        std::fprintf(stderr, "Certificate authority: %s (e.g. curl --cacert)\n", qPrintable(authority->certificatePath()));
    // Into a pipe or file stdout is fully buffered, so without this a waiting script would see no
    // origin while exec() runs.
    std::fflush(stdout);

    // Ctrl-C and SIGTERM end the event loop, so the generated files are removed.
    if (pipe(g_signalPipe) == 0) {
        auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
        // Installed only once the pipe and its notifier exist. If pipe() fails, both signals keep
        // their default action and still end the process.
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
    }
    const int result = QCoreApplication::exec();
    server.stop();
    return result;
}
