// Starts the real application binary and checks what start-up does before and
// at the event loop: the translation choice it logs and the exit code.
#include "application.h"
#include "testhttpserver.h"
#include "xvfbserver.h"

#include <algorithm>

#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

const char *const kBadWindowMode = "--test-child-bad-main-window";
// Start-up under a sanitizer on a loaded machine takes its time; every wait below
// ends as soon as its condition holds.
constexpr int kStartLimitMs = 180000;

struct Run {
    QString output;
    bool exited = false;
    bool reachedEventLoop = false;
    int exitCode = 0;
};

// Runs the application until it has reached its event loop (its first catalogue
// request, queued before the loop, arrives at a server of the test's own) or has
// exited, then stops it. With `untilExit` it waits for the exit alone.
Run runApp(const QString &program, const QStringList &programArgs, const QStringList &arguments,
           const QString &lang, bool untilExit = false, const QList<QPair<QString, QString>> &extraEnv = {})
{
    Run run;
    tavix::testing::TestHttpServer catalogue;
    if (!catalogue.start()) {
        run.output = QStringLiteral("the test's catalogue server did not start");
        return run;
    }
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LANG"), lang);
    env.insert(QStringLiteral("LC_ALL"), lang);
    env.insert(QStringLiteral("LANGUAGE"), lang);
    env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("TAVIX_CATALOG_URL"), catalogue.baseUrl().toString());
    for (const char *proxy : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        env.remove(QString::fromLatin1(proxy));
    for (const auto &[name, value] : extraEnv)
        env.insert(name, value);
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, programArgs + arguments);
    if (!process.waitForStarted(kStartLimitMs))
        return run;

    const auto inEventLoop = [&catalogue] {
        const QList<tavix::testing::TestHttpRequest> requests = catalogue.requests();
        return std::any_of(requests.begin(), requests.end(),
                           [](const tavix::testing::TestHttpRequest &r) { return r.path.endsWith("/devices"); });
    };
    const QDeadlineTimer deadline(kStartLimitMs);
    while (!deadline.hasExpired() && (untilExit || !inEventLoop())) {
        if (process.waitForFinished(100)) {
            run.exited = true;
            break;
        }
    }
    run.reachedEventLoop = inEventLoop();
    if (run.exited) {
        run.exitCode = process.exitCode();
    } else {
        process.kill();
        process.waitForFinished(kStartLimitMs);
    }
    run.output = QString::fromLocal8Bit(process.readAll());
    return run;
}

// The choice line, wherever it starts: a line of another writer (a sanitizer, the
// platform plugin) may have gone out just before it without its own line break.
QString i18nLine(const QString &output)
{
    static const QString marker = QStringLiteral("[i18n] system locale:");
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        const qsizetype at = line.indexOf(marker);
        if (at >= 0)
            return line.mid(at).trimmed();
    }
    return {};
}

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void translationChoice_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("systemLang");
        QTest::addColumn<QString>("expectedTarget");
        QTest::addColumn<bool>("loaded");

        QTest::newRow("system zh_CN") << QStringList{} << "zh_CN.UTF-8" << "zh_CN" << true;
        QTest::newRow("--lang=en_US on zh_CN") << QStringList{"--lang=en_US"} << "zh_CN.UTF-8" << "en_US" << true;
        QTest::newRow("--lang zh_CN") << QStringList{"--lang", "zh_CN"} << "en_US.UTF-8" << "zh_CN" << true;
        QTest::newRow("last wins") << QStringList{"--lang=en_US", "--lang=zh_CN"} << "C" << "zh_CN" << true;
        QTest::newRow("empty --lang=") << QStringList{"--lang="} << "zh_CN.UTF-8" << "" << false;
        QTest::newRow("no catalogue") << QStringList{"--lang=de_DE"} << "zh_CN.UTF-8" << "de_DE" << false;
        QTest::newRow("log and toolkit options")
            << QStringList{"--log", "--console", "-platform", "offscreen", "--lang=en_US"} << "C" << "en_US" << true;
    }

    // The application starts, logs its choice and stays in its event loop.
    void translationChoice()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, systemLang);
        QFETCH(QString, expectedTarget);
        QFETCH(bool, loaded);

        const Run run = runApp(QStringLiteral(TAVIX_APP_BINARY), {}, arguments, systemLang);
        QVERIFY2(run.reachedEventLoop && !run.exited, qPrintable(run.output));
        const QString line = i18nLine(run.output);
        QVERIFY2(!line.isEmpty(), qPrintable(run.output));
        QVERIFY2(line.contains(QStringLiteral("target: \"%1\"").arg(expectedTarget)), qPrintable(line));
        QVERIFY2(line.endsWith(QStringLiteral("loaded: %1").arg(loaded ? "true" : "false")), qPrintable(line));
        QVERIFY(run.output.contains(QStringLiteral("[i18n] file exists? %1").arg(loaded ? "true" : "false")));
        if (loaded)
            QVERIFY(run.output.contains(QStringLiteral("[i18n] found resource: \":/i18n/tavixobrel_%1.qm\"")
                                            .arg(expectedTarget)));
    }

    // Help and the version need no display, and a faulty command line says
    // what is wrong instead of starting: no window is ever tried.
    void answeredWithoutADisplay_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("printed");

        QTest::newRow("--help") << QStringList{"--help"} << 0 << "Usage: tavixobrel [options]";
        QTest::newRow("--version") << QStringList{"--version"} << 0 << "Tavix Obrel 1.2.0";
        QTest::newRow("unknown option") << QStringList{"--bogus"} << 1 << "Unknown option 'bogus'.";
        QTest::newRow("--lang without a value") << QStringList{"--lang"} << 1 << "Missing value after '--lang'.";
    }

    void answeredWithoutADisplay()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, printed);
        const Run run = runApp(QStringLiteral(TAVIX_APP_BINARY), {}, arguments, QStringLiteral("C"), true,
                               {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")},
                                {QStringLiteral("DISPLAY"), QString()}});
        QVERIFY2(run.exited, qPrintable(run.output));
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.output.contains(printed), qPrintable(run.output));
        QVERIFY2(!run.reachedEventLoop, qPrintable(run.output));
    }

    void exitsWithMinusOneWithoutMainWindow()
    {
        const Run run = runApp(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kBadWindowMode)}, {},
                               QStringLiteral("C"), true);
        QVERIFY2(run.exited, qPrintable(run.output));
        QCOMPARE(run.exitCode, 255);
    }

    void startsUnderXvfb()
    {
        XvfbServer xvfb;
        if (!xvfb.isRunning())
            QSKIP("Xvfb is not installed or did not start");
        const Run run = runApp(QStringLiteral(TAVIX_APP_BINARY), {}, {QStringLiteral("--lang=en_US")},
                               QStringLiteral("C"), false,
                               {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")},
                                {QStringLiteral("DISPLAY"), xvfb.display()}});
        QVERIFY2(run.reachedEventLoop && !run.exited, qPrintable(run.output));
        QVERIFY2(i18nLine(run.output).endsWith(QStringLiteral("loaded: true")), qPrintable(run.output));
    }
};

int main(int argc, char *argv[])
{
    // The mode's own argument is no option of the application.
    if (argc > 1 && qstrcmp(argv[1], kBadWindowMode) == 0) {
        argv[1] = argv[0];
        return tavix::runApplication(argc - 1, argv + 1, QUrl(QStringLiteral("qrc:/TavixObrel/does-not-exist.qml")));
    }
    QCoreApplication app(argc, argv);
    TestStartup test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_startup.moc"
