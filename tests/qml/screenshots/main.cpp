// Loads the real main.qml with the QML tests' published objects and saves
// a PNG of the window and of each dialog state, in the source language and in
// the two catalogues' languages. Each picture is also looked over for cut-off
// text, missing glyphs and overlapping texts; any finding makes the exit code 1.
//
//   tavix_qml_screenshots <output directory>

#include "layoutcheck.h"
#include "standins/publishedobjects.h"

#include <qmlregistration.h>

#include <QDir>
#include <QApplication>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include <cstdio>
#include <functional>

namespace {

QObject *published(QQmlEngine &engine, const char *name)
{
    return engine.rootContext()->contextProperty(QString::fromLatin1(name)).value<QObject *>();
}

// Waits until the popup has finished opening or closing, and for the style's
// transitions to settle.
bool settle(QObject *popup, bool open)
{
    const bool settled = !popup || QTest::qWaitFor([&] { return popup->property("opened").toBool() == open
                                                            && popup->property("visible").toBool() == open; }, 3000);
    QTest::qWait(400);
    if (!settled)
        std::fprintf(stderr, "%s did not %s\n", qPrintable(popup->objectName()), open ? "open" : "close");
    return settled;
}

QJsonObject versionInfo(bool forced)
{
    QJsonObject info{
        {QStringLiteral("latest_version"), QStringLiteral("1.3.0")},
        {QStringLiteral("release_notes"),
         QStringLiteral("• 写入速度提升约 30%\n• Verification of large cards is faster\n• 新增 ESP32 固件升级页面")},
        {QStringLiteral("download_url_linux"), QStringLiteral("https://downloads.example.com/TavixObrel-1.3.0.tar.xz")},
    };
    if (forced)
        info.insert(QStringLiteral("force_update"), true);
    return info;
}

struct Shot {
    const char *name;
    std::function<bool(QQmlEngine &, QObject *root)> prepare;
};

bool showUpdate(QQmlEngine &engine, QObject *root, bool forced, const char *downloaderState)
{
    QMetaObject::invokeMethod(published(engine, "updateDownloader"), "simulate",
                              Q_ARG(QString, QString::fromLatin1(downloaderState)),
                              Q_ARG(QString, QStringLiteral("Connection refused")));
    QMetaObject::invokeMethod(published(engine, "apiClient"), "updateAvailable", Q_ARG(QJsonObject, versionInfo(forced)));
    return settle(root->findChild<QObject *>(QStringLiteral("updateDialog")), true);
}

bool showError(QQmlEngine &engine, QObject *root)
{
    const QString message = QStringLiteral(
        "Error writing to storage device during writing image.\n\nThis could be caused by:\n"
        "• Device disconnected or became unresponsive\n• Device is full or write-protected\n"
        "• Hardware failure or bad sectors\n\nPlease check the device and try again.");
    QMetaObject::invokeMethod(published(engine, "imageWriter"), "writeFailed", Q_ARG(QString, message));
    return settle(root->findChild<QObject *>(QStringLiteral("errorDialog")), true);
}

const Shot shots[] = {
    {"window", [](QQmlEngine &, QObject *) { return settle(nullptr, false); }},
    {"error", [](QQmlEngine &engine, QObject *root) { return showError(engine, root); }},
    {"update-offer", [](QQmlEngine &engine, QObject *root) { return showUpdate(engine, root, false, "idle"); }},
    {"update-forced", [](QQmlEngine &engine, QObject *root) { return showUpdate(engine, root, true, "idle"); }},
    {"update-downloading", [](QQmlEngine &engine, QObject *root) { return showUpdate(engine, root, false, "downloading"); }},
    {"update-complete", [](QQmlEngine &engine, QObject *root) { return showUpdate(engine, root, false, "complete"); }},
    {"update-failed", [](QQmlEngine &engine, QObject *root) { return showUpdate(engine, root, false, "failed"); }},
    {"update-forced-downloading", [](QQmlEngine &engine, QObject *root) { return showUpdate(engine, root, true, "downloading"); }},
    {"update-then-error", [](QQmlEngine &engine, QObject *root) {
         return showUpdate(engine, root, false, "idle") && showError(engine, root);
     }},
};

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication app(argc, argv); // as the application makes it
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!out.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 2;
    }
    QQuickStyle::setStyle(QStringLiteral("Material"));
    tavix::registerQmlTypes();

    const struct {
        const char *tag;
        const char *locale;
    } languages[] = {{"source", ""}, {"en_US", "en_US"}, {"zh_CN", "zh_CN"}};

    int problems = 0;
    for (const auto &language : languages) {
        for (const Shot &shot : shots) {
            QQmlApplicationEngine engine;
            auto *objects = new tavix::standin::PublishedObjects(&engine);
            if (*language.locale && !objects->setLanguage(QString::fromLatin1(language.locale))) {
                std::fprintf(stderr, "no catalogue for %s\n", language.locale);
                return 1;
            }
            QMetaObject::invokeMethod(published(engine, "updateDownloader"), "clear");
            engine.load(QUrl(QStringLiteral("qrc:/TavixObrel/main.qml")));
            if (engine.rootObjects().isEmpty())
                return 1;
            auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
            if (!window || !QTest::qWaitForWindowExposed(window))
                return 1;
            if (!shot.prepare(engine, window))
                return 1;

            const QString file = out.filePath(QStringLiteral("%1-%2.png").arg(QLatin1String(language.tag), QLatin1String(shot.name)));
            const QImage image = window->grabWindow();
            if (image.isNull() || !image.save(file)) {
                std::fprintf(stderr, "cannot save %s\n", qPrintable(file));
                return 1;
            }
            const QStringList findings = checkLayout(window);
            for (const QString &finding : findings)
                std::fprintf(stderr, "%s: %s\n", qPrintable(QFileInfo(file).fileName()), qPrintable(finding));
            problems += int(findings.size());
            std::printf("%s\n", qPrintable(file));
        }
    }
    return problems == 0 ? 0 : 1;
}
