// Loads the real main.qml with the QML tests' published objects and saves
// a PNG of the window and of each dialog state, in the source language at the
// default window size and in the two catalogues' languages at the default and
// at the smallest size the window allows. Each picture is also looked over for
// cut-off text, missing glyphs and overlapping texts, and in a catalogue's
// language for texts of the other language. Any finding, any warning (of QML,
// or of a call that reached no method) and any call that fails makes the exit
// code 1.
//
//   tavix_qml_screenshots [--faulty-call] <output directory>
//
// --faulty-call takes one picture whose set-up calls a method that does not
// exist, so that a test can see such a call fail the run.

#include "layoutcheck.h"
#include "standins/publishedobjects.h"

#include <qmlregistration.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <span>
#include <utility>

namespace {

// Every warning fails the run, but for those a shot announces beforehand.
int warnings = 0;
// Starts of messages, not whole ones. A shot appends an entry before the call that brings the
// warning out; each entry covers one message, and main counts the entries left over as problems.
QStringList expectedWarnings;
// Pass tag and shot name, such as "zh_CN-640x480-error"; also the picture's file name without its
// ending. It is empty until main enters its loop, so warnings of the start-up are printed with no
// name before them.
QString currentShot;
// The handler that was in place before countWarnings, kept so that messages can be handed on to
// it.
QtMessageHandler defaultHandler = nullptr;

// Installed by main for the whole run. It sees Qt's own messages as well as those of QML, which is
// how a call to an unknown method gets counted without any check at the place of the call.
void countWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Everything above debug and info counts, so critical messages do too.
    if (type != QtDebugMsg && type != QtInfoMsg) {
        // Compared by the start alone, since the rest may hold details: "Drive enumeration
        // failed:" also matches a message that goes on with the error's text.
        const auto expected = std::find_if(expectedWarnings.cbegin(), expectedWarnings.cend(),
                                           [&](const QString &start) { return message.startsWith(start); });
        if (expected != expectedWarnings.cend()) {
            // Used up by this one message. If the same warning comes twice and was announced once,
            // the second counts against the run.
            expectedWarnings.erase(expected);
        } else {
            ++warnings;
            std::fprintf(stderr, "%s: warning: %s\n", qPrintable(currentShot), qPrintable(message));
        }
    }
    // Passed on in every case, so that an announced warning still shows in the log.
    defaultHandler(type, context, message);
}

// A call that reaches no method is a warning of its own ("No such method");
// one that the target refuses is counted here.
bool invoke(QObject *object, const char *method, QGenericArgument a = QGenericArgument(),
            QGenericArgument b = QGenericArgument(), QGenericArgument c = QGenericArgument(),
            QGenericArgument d = QGenericArgument(), QGenericArgument e = QGenericArgument())
{
    // The null test comes first, so a published name or child that was not found ends up as a
    // counted failure too. Q_ARG types must match the method's parameters. Warnings are only
    // tested for being above zero, so it does no harm that Qt's own message for an unknown method
    // adds to the count as well.
    if (object && QMetaObject::invokeMethod(object, method, a, b, c, d, e))
        return true;
    ++warnings;
    std::fprintf(stderr, "%s: cannot call %s\n", qPrintable(currentShot), method);
    return false;
}

// Finds an object by the name QML knows it by. A name that was never set gives an invalid variant
// and so a null pointer, which invoke() reports and counts.
QObject *published(QQmlEngine &engine, const char *name)
{
    return engine.rootContext()->contextProperty(QString::fromLatin1(name)).value<QObject *>();
}

// A message of the application's classes as they hand it to the window, in the
// language installed.
QString tr(const char *context, const char *source)
{
    // The source must be written exactly as in the catalogue. A text that is not found comes back
    // unchanged, which in the Chinese pass would leave an English text in the picture.
    return QCoreApplication::translate(context, source);
}

// What the pictures show of the outside world: names and texts of the
// catalogue server, of the disks and of the system, which no catalogue
// translates, and the application's own name. Filled as the pictures' data is
// made.
QStringList outsideTexts{QStringLiteral("Tavix Obrel")};

// Notes a text as one from outside and returns it as it is, so that it can be wrapped around a
// value where the data is made. The list is kept over all shots and passes.
QString outside(const QString &text)
{
    // The data functions run again for many shots; without this the list would grow with each of
    // them.
    if (outsideTexts.contains(text))
        return text;
    outsideTexts << text;
    // Single lines are listed as well, without their bullet, in case one is shown by itself: "• 新增
    // ESP32 固件升级页面" adds "新增 ESP32 固件升级页面".
    for (const QString &line : text.split(QLatin1Char('\n')))
        outsideTexts << line.trimmed().remove(QRegularExpression(QStringLiteral("^• ")));
    return text;
}

// Waits until the popup has finished opening or closing, and for the style's
// transitions to settle.
bool settle(QObject *popup, bool open)
{
    // Both properties are needed. A popup is "opened" only once its enter transition has ended,
    // and it stays "visible" until its exit transition has ended. Without a popup there is nothing
    // to wait for, and the result is true.
    const bool settled = !popup || QTest::qWaitFor([&] { return popup->property("opened").toBool() == open
                                                            && popup->property("visible").toBool() == open; }, 3000);
    // This also runs without a popup, so settle(nullptr, false) is a plain pause of 400 ms in
    // which events are handled and bindings and animations catch up.
    QTest::qWait(400);
    if (!settled)
        std::fprintf(stderr, "%s did not %s\n", qPrintable(popup->objectName()), open ? "open" : "close");
    return settled;
}

// The server's answer about a new version. The notes mix both languages on purpose of the data and
// therefore go through outside(); otherwise they would be found as foreign words in either
// catalogue's pass.
QJsonObject versionInfo(bool forced)
{
    QJsonObject info{
        {QStringLiteral("latest_version"), QStringLiteral("1.3.0")},
        {QStringLiteral("release_notes"),
         outside(QStringLiteral("• 写入速度提升约 30%\n• Verification of large cards is faster\n• 新增 ESP32 固件升级页面"))},
        {QStringLiteral("download_url_linux"), QStringLiteral("https://downloads.example.com/TavixObrel-1.3.0.tar.xz")},
    };
    // For an optional update the key is left out, not set to false.
    if (forced)
        info.insert(QStringLiteral("force_update"), true);
    return info;
}

// One picture: the name becomes part of the file name and so must be unique within its array.
// prepare gets a freshly loaded window and brings it to the state wanted; when it returns false,
// main ends the run at once.
struct Shot {
    const char *name;
    std::function<bool(QQmlEngine &, QObject *root)> prepare;
};

// The downloader's state is set before the update is announced, so the dialog already finds it
// when it opens. The results of invoke() can be dropped here, because a failed call has been
// counted by then and still makes the exit code 1.
bool showUpdate(QQmlEngine &engine, QObject *root, bool forced, const char *downloaderState)
{
    invoke(published(engine, "updateDownloader"), "simulate",
                              Q_ARG(QString, QString::fromLatin1(downloaderState)),
                              Q_ARG(QString, outside(QStringLiteral("Connection refused"))));
    invoke(published(engine, "apiClient"), "updateAvailable", Q_ARG(QJsonObject, versionInfo(forced)));
    return settle(root->findChild<QObject *>(QStringLiteral("updateDialog")), true);
}

// The frame and the step put in for %1 are looked up separately, so both have to be in the
// catalogue. In the source language the first sentence ends "during writing partition table."
bool showError(QQmlEngine &engine, QObject *root)
{
    const QString message = tr("DownloadThread", "Error writing to storage device during %1.\n\nThis could be caused by:\n"
                                                 "• Device disconnected or became unresponsive\n• Device is full or "
                                                 "write-protected\n• Hardware failure or bad sectors\n\nPlease check "
                                                 "the device and try again.")
                                .arg(tr("DownloadThread", "writing partition table"));
    invoke(published(engine, "imageWriter"), "writeFailed", Q_ARG(QString, message));
    return settle(root->findChild<QObject *>(QStringLiteral("errorDialog")), true);
}

// The wizard's pages, reached through the container as the pages reach it.
QObject *wizard(QObject *root)
{
    return root->findChild<QObject *>(QStringLiteral("wizardRoot"));
}

// The page on top of the wizard's stack. It changes with each goNext, so callers ask anew after a
// step and do not keep the pointer.
QObject *currentPage(QObject *root)
{
    QObject *stack = wizard(root)->property("stackView").value<QObject *>();
    return stack ? stack->property("currentItem").value<QObject *>() : nullptr;
}

// Calls a function written in QML, whose untyped parameters are all QVariant to the meta-object; a
// Q_ARG of int or bool would not match. It handles none, one or two arguments. A null object gives
// false without being counted, so the callers hand the result on.
bool call(QObject *object, const char *function, const QVariantList &arguments = {})
{
    if (!object)
        return false;
    switch (arguments.size()) {
    case 0:
        return invoke(object, function);
    case 1:
        return invoke(object, function, Q_ARG(QVariant, arguments.at(0)));
    default:
        return invoke(object, function, Q_ARG(QVariant, arguments.at(0)), Q_ARG(QVariant, arguments.at(1)));
    }
}

// The order matters: showPage() selects row 0 for the ESP32 sequence, and the first entry is the
// one with has_esp32, and row 1 for the image sequence. The entries differ in what they carry,
// from a description with two pictures down to no more than id, name and category.
QJsonArray devices()
{
    return {
        QJsonObject{{QStringLiteral("id"), QStringLiteral("dog-x1")}, {QStringLiteral("name"), outside(QStringLiteral("Robot Dog X1"))},
                    {QStringLiteral("category"), QStringLiteral("robot_dog")},
                    {QStringLiteral("description"),
                     outside(QStringLiteral("四足机器狗，搭载 Olvane 操作系统。Quadruped robot dog with a 6 TOPS vision unit, "
                                            "stereo cameras and a 2-hour battery."))},
                    {QStringLiteral("images"), QJsonArray{QStringLiteral("qrc:/icons/logo-full-gray.png"),
                                                          QStringLiteral("qrc:/icons/logo-full-black.png")}},
                    {QStringLiteral("doc_url"), QStringLiteral("https://docs.example.com/dog-x1")},
                    {QStringLiteral("has_esp32"), true}},
        QJsonObject{{QStringLiteral("id"), QStringLiteral("arm-mk2")}, {QStringLiteral("name"), outside(QStringLiteral("Arm (mk2)"))},
                    {QStringLiteral("category"), QStringLiteral("robot_arm")},
                    {QStringLiteral("icon_url"), QStringLiteral("qrc:/icons/app-icon.png")}},
        QJsonObject{{QStringLiteral("id"), QStringLiteral("rover")}, {QStringLiteral("name"), outside(QStringLiteral("轮式机器人 R1"))},
                    {QStringLiteral("category"), QStringLiteral("wheeled")}},
    };
}

// Images of the chosen model. The sizes are doubles, as JSON numbers are: 7516192768 is too large
// for a 32-bit integer, while a double holds whole numbers exactly up to 2^53.
QJsonArray images()
{
    const auto image = [](const char *id, const char *name, const char *version, const char *description,
                          double download, double extract, bool latest) {
        // Name and description are read as UTF-8 because they hold Chinese characters and "·"; id
        // and version are plain ASCII.
        return QJsonObject{{QStringLiteral("id"), QLatin1String(id)}, {QStringLiteral("name"), outside(QString::fromUtf8(name))},
                           {QStringLiteral("version"), QLatin1String(version)},
                           {QStringLiteral("description"), outside(QString::fromUtf8(description))},
                           {QStringLiteral("download_size"), download}, {QStringLiteral("extract_size"), extract},
                           {QStringLiteral("is_latest"), latest}};
    };
    return {
        image("img-21", "Olvane OS 2.1", "2.1.0", "稳定版，推荐使用 · Stable release with the new gait controller",
              1932735283, 7516192768, true),
        image("img-20", "Olvane OS 2.0", "2.0.3", "Previous release", 1825361100, 7516192768, false),
        image("img-19b", "Olvane OS 2.2 beta", "2.2.0-beta1", "测试版 · Beta", 2040109465, 8589934592, false),
    };
}

// Both types, serial and ota, have an entry marked as latest. The "esp32" shot picks fw-8 by its
// id, so that entry has to stay an ota one.
QJsonArray firmware()
{
    const auto entry = [](const char *id, const char *name, const char *type, bool latest) {
        return QJsonObject{{QStringLiteral("id"), QLatin1String(id)}, {QStringLiteral("name"), outside(QLatin1String(name))},
                           {QStringLiteral("version"), QStringLiteral("3.2.0")},
                           {QStringLiteral("description"), outside(QStringLiteral("Motion control with the new gait tables"))},
                           {QStringLiteral("firmware_type"), QLatin1String(type)}, {QStringLiteral("is_latest"), latest}};
    };
    return {entry("fw-7", "Motion 3.2", "serial", true), entry("fw-8", "Motion OTA 3.2", "ota", true),
            entry("fw-6", "Motion 3.1", "serial", false)};
}

// Drives that differ in what the storage page has to show: one with two mount points, one without
// a description, one that is read-only and one of the system. The shots repeat the device, name
// and size of /dev/sdb and /dev/nvme0n1, so a change here has to be made there too.
QVariantList drives()
{
    const auto drive = [](const char *device, const char *description, double size, bool usb, bool scsi, bool system,
                          bool readOnly, QStringList mountpoints) {
        return QVariantMap{{QStringLiteral("device"), QLatin1String(device)},
                           {QStringLiteral("description"), outside(QString::fromUtf8(description))},
                           {QStringLiteral("size"), size}, {QStringLiteral("isUsb"), usb}, {QStringLiteral("isScsi"), scsi},
                           {QStringLiteral("isSystem"), system}, {QStringLiteral("isReadOnly"), readOnly},
                           {QStringLiteral("mountpoints"), mountpoints}, {QStringLiteral("childDevices"), QStringList()},
                           {QStringLiteral("isOlvnboot"), false}, {QStringLiteral("isFastbootStorage"), false},
                           {QStringLiteral("fastbootBlockDevice"), QString()},
                           {QStringLiteral("fastbootStorageType"), QString()}};
    };
    return {
        drive("/dev/sdb", "Generic SD Card Reader", 31914983424, true, false, false, false,
              {QStringLiteral("/media/user/BOOT"), QStringLiteral("/media/user/rootfs")}),
        drive("/dev/mmcblk0", "", 15931539456, false, false, false, false, {}),
        drive("/dev/sdc", "Locked SD", 7948206080, true, false, false, true, {}),
        drive("/dev/nvme0n1", "Samsung SSD 980", 512110190592, false, true, true, false, {QStringLiteral("/home")}),
    };
}

// Loads the catalogue and the drives, then goes forward through the image
// sequence (or the ESP32 one) to the given page with the choices made.
bool showPage(QQmlEngine &engine, QObject *root, bool esp32, int steps)
{
    // The devices have to be there before selectRow can choose one of them.
    invoke(published(engine, "apiClient"), "devicesReady", Q_ARG(QJsonArray, devices()));
    invoke(published(engine, "driveSnapshots"), "setDisks", Q_ARG(QVariantList, drives()));
    QObject *container = wizard(root);
    // With steps at 0 the loop below does not run, and the picture shows the device page with this
    // row selected.
    if (!call(currentPage(root), "selectRow", {esp32 ? 0 : 1}) || !call(container, "buildSteps", {esp32}))
        return false;
    // The catalogue answers for the model chosen; the window drops others.
    const QString deviceId = container->property("selectedDeviceId").toString();
    // Each round goes one page on and then supplies what that page needs. For images, 1 leads to
    // the image page, 2 to storage, 3 to customization, 4 to writing and 5 to the last page. With
    // 3, the list arrives in round 0, the drive is set in round 1, and round 2 only moves on.
    for (int i = 0; i < steps; ++i) {
        if (!call(container, "goNext"))
            return false;
        QObject *stack = container->property("stackView").value<QObject *>();
        // The stack is busy while its transition runs. Going on earlier would act on a page that
        // is still sliding in, so the wait comes before any data or the next step.
        if (!QTest::qWaitFor([stack] { return !stack->property("busy").toBool(); }, 3000))
            return false;
        if (i == 0) {
            invoke(published(engine, "apiClient"), esp32 ? "firmwareReady" : "imagesReady", Q_ARG(QString, deviceId),
                   Q_ARG(QJsonArray, esp32 ? firmware() : images()));
        }
        if (i == 1) {
            // Set on the container directly, without a click on the storage page. The values are
            // those of the first entry of drives().
            container->setProperty("selectedDrive", QStringLiteral("/dev/sdb"));
            container->setProperty("selectedDriveName", QStringLiteral("Generic SD Card Reader"));
            container->setProperty("selectedDriveSize", 31914983424.0);
        }
    }
    return settle(nullptr, false);
}

// Goes to the writing page, delivers the download link for img-21 and then puts the writer into
// the given state. simulate comes last, so that the picture shows these values and not what the
// link's arrival set off.
bool showWriting(QQmlEngine &engine, QObject *root, const QVariantMap &writer)
{
    if (!showPage(engine, root, false, 4))
        return false;
    QObject *apiClient = published(engine, "apiClient");
    // The id and both sizes repeat the first entry of images(). They are doubles there but qint64
    // here, since the argument types have to fit this method.
    invoke(apiClient, "signedImageUrlReady", Q_ARG(QString, QStringLiteral("img-21")),
                              Q_ARG(QString, QStringLiteral("https://cdn.example.com/olvane-2.1.img.xz")),
                              Q_ARG(qint64, 1932735283), Q_ARG(qint64, 7516192768),
                              Q_ARG(QString, QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08")));
    invoke(published(engine, "imageWriter"), "simulate", Q_ARG(QVariantMap, writer));
    return settle(nullptr, false);
}

// Searches below the current page only, so a child of the same name on a page further down the
// stack is not taken by mistake.
QObject *pageChild(QObject *root, const char *name)
{
    QObject *page = currentPage(root);
    return page ? page->findChild<QObject *>(QLatin1String(name)) : nullptr;
}

// Opens a popup of the current page in one of two ways: by the page's own function, given as
// prepare, which opens it itself, or by the popup's open() when none is given.
bool openPagePopup(QObject *root, const char *name, const char *prepare = nullptr)
{
    if (prepare && !call(currentPage(root), prepare))
        return false;
    QObject *popup = pageChild(root, name);
    // With prepare given, open() is not called a second time; settle() then waits for the popup
    // that the page's function has opened.
    if (!popup || !(prepare || invoke(popup, "open")))
        return false;
    return settle(popup, true);
}

// The wizard's pages come first, then the bare window and its dialogs. Each shot starts with a new
// engine, so the order is free and a shot must bring about everything it shows.
const Shot shots[] = {
    {"device-details", [](QQmlEngine &engine, QObject *root) { return showPage(engine, root, true, 0); }},
    {"device-error", [](QQmlEngine &engine, QObject *) {
         // Only the frame is translated; the reason put in for %1 comes from the system and is
         // noted as an outside text.
         invoke(published(engine, "apiClient"), "setErrorMessage",
                                   Q_ARG(QString, tr("ApiClient", "Network error: %1")
                                                      .arg(outside(QStringLiteral("Connection refused")))));
         return settle(nullptr, false);
     }},
    {"image", [](QQmlEngine &engine, QObject *root) { return showPage(engine, root, false, 1); }},
    {"storage", [](QQmlEngine &engine, QObject *root) {
         // setProperty returns true only for a property the object declares, so the shot fails if
         // the page no longer has this one. The drives include a system drive, which this setting
         // concerns.
         return showPage(engine, root, false, 2) && currentPage(root)->setProperty("hideSystemDrives", false)
                && settle(nullptr, false);
     }},
    {"storage-confirm", [](QQmlEngine &engine, QObject *root) {
         if (!showPage(engine, root, false, 2))
             return false;
         QObject *dialog = pageChild(root, "systemDriveDialog");
         // The dialog's target is filled in before it opens, with the values of the system drive
         // in drives().
         dialog->setProperty("targetDevice", QStringLiteral("/dev/nvme0n1"));
         dialog->setProperty("targetName", QStringLiteral("Samsung SSD 980"));
         dialog->setProperty("targetSize", 512110190592.0);
         return openPagePopup(root, "systemDriveDialog");
     }},
    {"storage-empty", [](QQmlEngine &engine, QObject *root) {
         if (!showPage(engine, root, false, 2))
             return false;
         const QString error = outside(QStringLiteral("Cannot read /sys/block: Permission denied"));
         // Announced before the call that causes it, because the message handler runs while the
         // call is still under way.
         expectedWarnings << QStringLiteral("Drive enumeration failed:");
         return invoke(published(engine, "driveSnapshots"), "setDisks", Q_ARG(QVariantList, {}))
                && invoke(published(engine, "driveSnapshots"), "setEnumerationError", Q_ARG(QString, error))
                && settle(nullptr, false);
     }},
    {"customization", [](QQmlEngine &engine, QObject *root) { return showPage(engine, root, false, 3); }},
    {"customization-confirm", [](QQmlEngine &engine, QObject *root) {
         return showPage(engine, root, false, 3) && openPagePopup(root, "confirmDialog", "collectAndConfirm");
     }},
    {"writing-waiting", [](QQmlEngine &engine, QObject *root) { return showPage(engine, root, false, 4); }},
    {"writing-download", [](QQmlEngine &engine, QObject *root) {
         return showWriting(engine, root, {{QStringLiteral("state"), QStringLiteral("writing")},
                                           {QStringLiteral("statusText"), tr("TavixImageWriter", "Writing image to device...")},
                                           {QStringLiteral("downloadProgress"), 0.62}, {QStringLiteral("writeProgress"), 0.41},
                                           {QStringLiteral("downloadSpeed"), 11571.2}, {QStringLiteral("writeSpeed"), 38297.6}});
     }},
    {"writing-verify", [](QQmlEngine &engine, QObject *root) {
         return showWriting(engine, root, {{QStringLiteral("state"), QStringLiteral("verifying")},
                                           {QStringLiteral("statusText"), tr("TavixImageWriter", "Verifying written data...")},
                                           {QStringLiteral("readingFromCache"), true},
                                           {QStringLiteral("downloadProgress"), 1.0}, {QStringLiteral("writeProgress"), 1.0},
                                           {QStringLiteral("verifyProgress"), 0.37}, {QStringLiteral("writeSpeed"), 512.0}});
     }},
    {"writing-failed", [](QQmlEngine &engine, QObject *root) {
         // The expected hash is the one showWriting() delivers with the link. Both values go into
         // one arg() call, which fills %1 and %2 in a single pass.
         return showWriting(engine, root, {{QStringLiteral("state"), QStringLiteral("failed")},
                                           {QStringLiteral("statusText"),
                                            tr("DownloadThread", "Download appears to be corrupt. SHA256 hash does not "
                                                                 "match.<br>Expected: %1<br>Actual: %2<br>Please check "
                                                                 "your network connection and try again.")
                                                .arg(QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"),
                                                     QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"))},
                                           {QStringLiteral("downloadProgress"), 1.0}, {QStringLiteral("writeProgress"), 0.98}});
     }},
    {"writing-starting", [](QQmlEngine &engine, QObject *root) {
         return showWriting(engine, root, {{QStringLiteral("state"), QStringLiteral("downloading")},
                                           {QStringLiteral("statusText"), tr("DownloadThread", "Starting download...")}});
     }},
    {"writing-cache", [](QQmlEngine &engine, QObject *root) {
         return showWriting(engine, root, {{QStringLiteral("state"), QStringLiteral("writing")},
                                           {QStringLiteral("statusText"), tr("TavixImageWriter", "Writing from cache...")},
                                           {QStringLiteral("readingFromCache"), true},
                                           {QStringLiteral("downloadProgress"), 0.55}, {QStringLiteral("writeProgress"), 0.5},
                                           {QStringLiteral("writeSpeed"), 40960.0}});
     }},
    {"writing-cancelled", [](QQmlEngine &engine, QObject *root) {
         return showWriting(engine, root, {{QStringLiteral("state"), QStringLiteral("cancelled")},
                                           {QStringLiteral("statusText"), tr("TavixImageWriter", "Operation cancelled")},
                                           {QStringLiteral("downloadProgress"), 0.3}, {QStringLiteral("writeProgress"), 0.2}});
     }},
    {"writing-refused", [](QQmlEngine &engine, QObject *root) {
         if (!showPage(engine, root, false, 4))
             return false;
         // The refusal has to be set up before the link arrives, since the link is what makes the
         // page try to start. showWriting() does not fit here, as it would simulate a writer state
         // afterwards.
         invoke(published(engine, "imageWriter"), "refuseNextStart",
                Q_ARG(QString, tr("TavixImageWriter", "A previous write is still finishing. Please try again in a moment.")));
         invoke(published(engine, "apiClient"), "signedImageUrlReady", Q_ARG(QString, QStringLiteral("img-21")),
                Q_ARG(QString, QStringLiteral("https://cdn.example.com/olvane-2.1.img.xz")), Q_ARG(qint64, 1932735283),
                Q_ARG(qint64, 7516192768), Q_ARG(QString, QStringLiteral("ab")));
         return settle(root->findChild<QObject *>(QStringLiteral("errorDialog")), true);
     }},
    {"writing-link-failed", [](QQmlEngine &engine, QObject *root) {
         if (!showPage(engine, root, false, 4))
             return false;
         invoke(published(engine, "apiClient"), "requestFailed",
                                   Q_ARG(QString, tr("ApiClient", "Network error: %1")
                                                      .arg(outside(QStringLiteral("Host not found")))));
         // This dialog belongs to the writing page and is looked up there, unlike errorDialog,
         // which is searched for from the window.
         return settle(pageChild(root, "signedUrlErrorDialog"), true);
     }},
    {"done", [](QQmlEngine &engine, QObject *root) { return showPage(engine, root, false, 5); }},
    {"esp32", [](QQmlEngine &engine, QObject *root) {
         if (!showPage(engine, root, true, 1))
             return false;
         // The firmware chosen and the flash mode have to agree: fw-8 is the ota entry of
         // firmware().
         wizard(root)->setProperty("selectedFirmware", QVariantMap{{QStringLiteral("firmwareId"), QStringLiteral("fw-8")},
                                                                   {QStringLiteral("name"), QStringLiteral("Motion OTA 3.2")}});
         currentPage(root)->setProperty("flashMode", QStringLiteral("ota"));
         return settle(nullptr, false);
     }},
    {"task", [](QQmlEngine &engine, QObject *root) {
         // No step list of the wizard names the page; one that did would show it so.
         if (!showPage(engine, root, false, 0))
             return false;
         // Set after showPage(), whose call of buildSteps would otherwise come later and could
         // replace this list.
         wizard(root)->setProperty("steps", QStringList{QStringLiteral("DeviceSelectionStep"),
                                                         QStringLiteral("TaskSelectionStep")});
         return call(wizard(root), "goNext") && settle(nullptr, false);
     }},

    {"window", [](QQmlEngine &, QObject *) { return settle(nullptr, false); }},
    {"error", [](QQmlEngine &engine, QObject *root) { return showError(engine, root); }},
    {"update-offer", [](QQmlEngine &engine, QObject *root) { return showUpdate(engine, root, false, "idle"); }},
    {"update-forced", [](QQmlEngine &engine, QObject *root) { return showUpdate(engine, root, true, "idle"); }},
    {"update-downloading", [](QQmlEngine &engine, QObject *root) { return showUpdate(engine, root, false, "downloading"); }},
    {"update-complete", [](QQmlEngine &engine, QObject *root) { return showUpdate(engine, root, false, "complete"); }},
    {"update-failed", [](QQmlEngine &engine, QObject *root) { return showUpdate(engine, root, false, "failed"); }},
    {"update-forced-downloading", [](QQmlEngine &engine, QObject *root) { return showUpdate(engine, root, true, "downloading"); }},
    {"update-then-error", [](QQmlEngine &engine, QObject *root) {
         // The error is raised while the update dialog is still open, so the picture has both.
         return showUpdate(engine, root, false, "idle") && showError(engine, root);
     }},
};

// A call to a method that the drive model does not have.
const Shot faultyShots[] = {
    {"faulty-call", [](QQmlEngine &engine, QObject *) {
         // Goes past invoke() on purpose of the test: Qt's message alone must be enough to fail
         // the run. prepare still succeeds, so the picture is taken and the exit code 1 comes from
         // the warning count.
         QMetaObject::invokeMethod(published(engine, "driveListModel"), "setRows", Q_ARG(QVariantList, {}));
         return settle(nullptr, false);
     }},
};

} // namespace

// Returns 2 for a wrong command line or an output directory that cannot be made, 1 for a failed
// step, finding or warning, and 0 otherwise.
int main(int argc, char *argv[])
{
    // A private runtime directory where the environment gives none, so that
    // the toolkit has nothing to warn about that is not this program's.
    QTemporaryDir runtimeDir;
    // This has to happen before the QApplication exists, as the platform plugin reads the variable
    // when it starts. The directory object is declared before the application and so is removed
    // after it.
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && runtimeDir.isValid()) {
        QFile::setPermissions(runtimeDir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir.path()));
    }
    // Installed ahead of the application object, so that warnings of its start count too.
    defaultHandler = qInstallMessageHandler(countWarnings);
    // Takes effect only when set before the application object is made.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication app(argc, argv); // as the application makes it
    const bool faulty = argc == 3 && qstrcmp(argv[1], "--faulty-call") == 0;
    if (argc != 2 && !faulty) {
        std::fprintf(stderr, "usage: %s [--faulty-call] <output directory>\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[argc - 1]));
    // Makes missing parent directories as well and succeeds if the directory is already there.
    if (!out.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "cannot create %s\n", argv[argc - 1]);
        return 2;
    }
    // The style and the types must be in place before the first QML file is loaded.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    tavix::registerQmlTypes();

    // Each language at the default size; the catalogues' languages also at the
    // smallest size the window allows.
    const struct {
        // The tag goes into the file names. An empty locale leaves the source language, and a
        // default QSize, which is invalid, leaves the window's own size.
        const char *tag;
        const char *locale;
        QSize size;
    } passes[] = {{"source", "", QSize()}, {"en_US", "en_US", QSize()}, {"zh_CN", "zh_CN", QSize()},
                  {"en_US-640x480", "en_US", QSize(640, 480)}, {"zh_CN-640x480", "zh_CN", QSize(640, 480)}};

    // first(1) gives a span of dynamic length, to which the whole array's span converts, so both
    // branches have one type. The faulty run takes the source pass alone.
    const auto allPasses = faulty ? std::span(passes).first(1) : std::span(passes);
    // The arrays differ in length, so the span type is written out in both branches.
    const auto allShots = faulty ? std::span<const Shot>(faultyShots) : std::span<const Shot>(shots);
    // Findings and announced warnings that did not come; the other warnings are counted apart.
    int problems = 0;
    for (const auto &pass : allPasses) {
        for (const Shot &shot : allShots) {
            currentShot = QStringLiteral("%1-%2").arg(QLatin1String(pass.tag), QLatin1String(shot.name));
            QQmlApplicationEngine engine;
            // Made before main.qml is loaded, as its bindings look for the published names from
            // the start. The language is chosen before loading as well, so the texts are
            // translated when first read.
            auto *objects = new tavix::standin::PublishedObjects(&engine);
            if (*pass.locale && !objects->setLanguage(QString::fromLatin1(pass.locale))) {
                std::fprintf(stderr, "no catalogue for %s\n", pass.locale);
                return 1;
            }
            invoke(published(engine, "updateDownloader"), "clear");
            engine.load(QUrl(QStringLiteral("qrc:/TavixObrel/main.qml")));
            if (engine.rootObjects().isEmpty())
                return 1;
            auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
            if (!window || !QTest::qWaitForWindowExposed(window))
                return 1;
            // Resizing is only a request to the window system, so the new size is waited for. A
            // picture of another size would contradict its file name.
            if (pass.size.isValid()) {
                window->resize(pass.size);
                if (!QTest::qWaitFor([&] { return window->size() == pass.size; }, 3000)) {
                    std::fprintf(stderr, "%s: the window did not take its size\n", qPrintable(currentShot));
                    return 1;
                }
            }
            if (!shot.prepare(engine, window)) {
                std::fprintf(stderr, "%s: could not be set up\n", qPrintable(currentShot));
                return 1;
            }
            // What is still listed was announced but never came, which means the shot did not show
            // the state it was meant to.
            for (const QString &missing : std::as_const(expectedWarnings))
                std::fprintf(stderr, "%s: expected warning did not come: %s\n", qPrintable(currentShot), qPrintable(missing));
            problems += int(expectedWarnings.size());
            // Emptied so that a leftover entry cannot swallow a real warning of the next shot.
            expectedWarnings.clear();

            const QString file = out.filePath(currentShot + QStringLiteral(".png"));
            const QImage image = window->grabWindow();
            if (image.isNull() || !image.save(file)) {
                std::fprintf(stderr, "cannot save %s\n", qPrintable(file));
                return 1;
            }
            // Checked while the window still shows what was just saved. Findings do not stop the
            // run, so the remaining pictures are still taken.
            QStringList findings = checkLayout(window);
            // The source pass has no catalogue's language to check against. outsideTexts already
            // holds this shot's texts, since prepare has run.
            if (*pass.locale)
                findings << checkLanguage(window, QString::fromLatin1(pass.locale), outsideTexts);
            for (const QString &finding : findings)
                std::fprintf(stderr, "%s: %s\n", qPrintable(QFileInfo(file).fileName()), qPrintable(finding));
            problems += int(findings.size());
            std::printf("%s\n", qPrintable(file));
        }
    }
    if (warnings > 0)
        std::fprintf(stderr, "%d warning(s)\n", warnings);
    // One finding or one warning is enough for 1, even if all pictures were saved.
    return problems == 0 && warnings == 0 ? 0 : 1;
}
