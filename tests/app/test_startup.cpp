// Starts the real application binary and checks what start-up does before and
// at the event loop: the translation choice it logs and the exit code.
#include "application.h"
#include "xvfbserver.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

const char *const kBadWindowMode = "--test-child-bad-main-window";

struct Run {
    QString output;
    bool exited = false;
    int exitCode = 0;
};

// Runs the application until its "[i18n]" lines are out and it reached the
// event loop (or exited), then stops it.
Run runApp(const QString &program, const QStringList &programArgs, const QStringList &arguments,
           const QString &lang, int settleMs = 1500, const QList<QPair<QString, QString>> &extraEnv = {})
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LANG"), lang);
    env.insert(QStringLiteral("LC_ALL"), lang);
    env.insert(QStringLiteral("LANGUAGE"), lang);
    env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    for (const auto &[name, value] : extraEnv)
        env.insert(name, value);
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, programArgs + arguments);
    Run run;
    if (!process.waitForStarted(10000))
        return run;
    run.exited = process.waitForFinished(settleMs);
    if (!run.exited) {
        process.kill();
        process.waitForFinished(5000);
    } else {
        run.exitCode = process.exitCode();
    }
    run.output = QString::fromLocal8Bit(process.readAll());
    return run;
}

QString i18nLine(const QString &output)
{
    for (const QString &line : output.split(QLatin1Char('\n')))
        if (line.startsWith(QStringLiteral("[i18n] system locale:")))
            return line;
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
        QTest::newRow("--lang last") << QStringList{"--lang"} << "zh_CN.UTF-8" << "zh_CN" << true;
        QTest::newRow("last wins") << QStringList{"--lang=en_US", "--lang=zh_CN"} << "C" << "zh_CN" << true;
        QTest::newRow("--LANG ignored") << QStringList{"--LANG=en_US"} << "zh_CN.UTF-8" << "zh_CN" << true;
        QTest::newRow("empty --lang=") << QStringList{"--lang="} << "zh_CN.UTF-8" << "" << false;
        QTest::newRow("no catalogue") << QStringList{"--lang=de_DE"} << "zh_CN.UTF-8" << "de_DE" << false;
        QTest::newRow("help, version, log, unknown")
            << QStringList{"--help", "--version", "--log", "--console", "--bogus", "--lang=en_US"} << "C"
            << "en_US" << true;
    }

    // The application starts, logs its choice and stays in its event loop.
    void translationChoice()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, systemLang);
        QFETCH(QString, expectedTarget);
        QFETCH(bool, loaded);

        const Run run = runApp(QStringLiteral(TAVIX_APP_BINARY), {}, arguments, systemLang);
        QVERIFY2(!run.exited, qPrintable(run.output));
        const QString line = i18nLine(run.output);
        QVERIFY2(!line.isEmpty(), qPrintable(run.output));
        QVERIFY2(line.contains(QStringLiteral("target: \"%1\"").arg(expectedTarget)), qPrintable(line));
        QVERIFY2(line.endsWith(QStringLiteral("loaded: %1").arg(loaded ? "true" : "false")), qPrintable(line));
        QVERIFY(run.output.contains(QStringLiteral("[i18n] file exists? %1").arg(loaded ? "true" : "false")));
        if (loaded)
            QVERIFY(run.output.contains(QStringLiteral("[i18n] found resource: \":/i18n/tavixobrel_%1.qm\"")
                                            .arg(expectedTarget)));
        // Help and version go through parse(), not process(): nothing is printed.
        QVERIFY(!run.output.contains(QStringLiteral("Usage:")));
    }

    void exitsWithMinusOneWithoutMainWindow()
    {
        const Run run = runApp(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kBadWindowMode)}, {},
                               QStringLiteral("C"), 20000);
        QVERIFY2(run.exited, qPrintable(run.output));
        QCOMPARE(run.exitCode, 255);
    }

    void startsUnderXvfb()
    {
        XvfbServer xvfb;
        if (!xvfb.isRunning())
            QSKIP("Xvfb is not installed or did not start");
        const Run run = runApp(QStringLiteral(TAVIX_APP_BINARY), {}, {QStringLiteral("--lang=en_US")},
                               QStringLiteral("C"), 4000,
                               {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")},
                                {QStringLiteral("DISPLAY"), xvfb.display()}});
        QVERIFY2(!run.exited, qPrintable(run.output));
        QVERIFY2(i18nLine(run.output).endsWith(QStringLiteral("loaded: true")), qPrintable(run.output));
    }
};

int main(int argc, char *argv[])
{
    if (argc > 1 && qstrcmp(argv[1], kBadWindowMode) == 0)
        return tavix::runApplication(argc, argv, QUrl(QStringLiteral("qrc:/TavixObrel/does-not-exist.qml")));
    QCoreApplication app(argc, argv);
    TestStartup test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_startup.moc"
