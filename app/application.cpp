/*
 * Runs the process from the raw arguments to the end of the event loop. The command line is read
 * first and may end the process at once; otherwise the application object, font and translator are
 * set up, then the writer, the clients and the list models. These live on the stack and reach the
 * QML window as context properties, so they are in place before the engine loads it. Teardown
 * follows the reverse order of declaration.
 */
#include "application.h"

#include "apiclient.h"
#include "commandline.h"
#include "devicelistmodel.h"
#include "drivelistmodel.h"
#include "firmwarelistmodel.h"
#include "imagelistmodel.h"
#include "qmlregistration.h"
#include "taviximagewriter.h"
#include "updatedownloader.h"
#include "translationchoice.h"

#include <QApplication>
#include <QFontDatabase>
#include <QIcon>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QScopeGuard>
#include <QTranslator>

#include <cstdio>

namespace tavix {
namespace {

QStringList localArguments(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

} // namespace

int runApplication(int argc, char *argv[], const QUrl &mainWindowUrl)
{
    // Help, the version and a faulty command line are answered before any
    // application object exists: they need no display.
    const CommandLine commandLine = readCommandLine(localArguments(argc, argv));
    if (commandLine.exitNow) {
        // fputs() adds no newline, so the output text brings its own. A --help text goes to stdout
        // with code 0, an unknown option to stderr with code 1.
        std::fputs(commandLine.output.toLocal8Bit().constData(), commandLine.exitCode == 0 ? stdout : stderr);
        return commandLine.exitCode;
    }

    // Qt accepts this policy only before the application object is created. PassThrough keeps a
    // fractional scale: 1.5 stays 1.5 instead of being rounded to 2.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(kAppName));
    QApplication::setOrganizationName(QString::fromLatin1(kOrganizationName));
    QApplication::setOrganizationDomain(QString::fromLatin1(kOrganizationDomain));
    QApplication::setApplicationVersion(QString::fromLatin1(kAppVersion));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/app-icon.png")));
    QQuickStyle::setStyle(QStringLiteral("Material"));

    const int fontId = QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/Roboto-Regular.ttf"));
    if (fontId != -1) {
        const QStringList families = QFontDatabase::applicationFontFamilies(fontId);
        if (!families.isEmpty()) {
            QFont font(families.first());
            font.setPointSize(11);
            QApplication::setFont(font);
        }
    }

    // The application keeps only a pointer to the translator, so it has to live until exec()
    // returns.
    QTranslator translator;
    const QString systemLocale = QLocale::system().name();
    // An absent --lang falls back to the system's locale; an empty value is still a value and is
    // passed on as the target.
    const QString target = commandLine.language.value_or(systemLocale);
    if (loadTranslation(translator, target, systemLocale))
        QApplication::installTranslator(&translator);

    // Declared before the engine, so that the engine and its bindings are destroyed first and do
    // not outlive the objects they read.
    TavixImageWriter imageWriter;
    ApiClient apiClient;
    UpdateDownloader updateDownloader;
    DeviceListModel deviceListModel;
    ImageListModel imageListModel;
    FirmwareListModel firmwareListModel;
    DriveListModel driveListModel;
    imageWriter.setDriveListModel(&driveListModel);
    // The writer's destructor may cancel a write, which touches the drive list:
    // forget it before the drive list goes.
    const auto forgetDriveList = qScopeGuard([&imageWriter] { imageWriter.setDriveListModel(nullptr); });

    QQmlApplicationEngine engine;
    registerQmlTypes();
    QQmlContext *context = engine.rootContext();
    context->setContextProperty(QStringLiteral("imageWriter"), &imageWriter);
    context->setContextProperty(QStringLiteral("apiClient"), &apiClient);
    context->setContextProperty(QStringLiteral("updateDownloader"), &updateDownloader);
    context->setContextProperty(QStringLiteral("deviceListModel"), &deviceListModel);
    context->setContextProperty(QStringLiteral("imageListModel"), &imageListModel);
    context->setContextProperty(QStringLiteral("firmwareListModel"), &firmwareListModel);
    context->setContextProperty(QStringLiteral("driveListModel"), &driveListModel);
    context->setContextProperty(QStringLiteral("appName"), QString::fromLatin1(kAppName));
    context->setContextProperty(QStringLiteral("appVersion"), QString::fromLatin1(kAppVersion));

    // load() can report a failure before exec() has started, when exit() would have no effect. The
    // queued connection delivers it inside the loop, and exec() then returns -1.
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreated, &app,
        [mainWindowUrl](QObject *object, const QUrl &url) {
            if (!object && url == mainWindowUrl)
                QCoreApplication::exit(-1);
        },
        Qt::QueuedConnection);
    engine.load(mainWindowUrl);

    // Queued calls run once exec() processes events, in the order posted here.
    QMetaObject::invokeMethod(&apiClient, "fetchDevices", Qt::QueuedConnection);
    QMetaObject::invokeMethod(&apiClient, "checkVersion", Qt::QueuedConnection);
    driveListModel.startPolling();

    return QApplication::exec();
}

} // namespace tavix
