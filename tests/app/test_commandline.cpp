/*
 * Checks how tavix::readCommandLine turns an argument list into either a language for the window
 * or an immediate answer. The table-driven tests take their rows from the function of the same
 * name ending in _data, call the parser in process and look at exitNow first. When it is false,
 * the optional language is compared; when it is true, the exit code and fragments of the output
 * are. No window is opened for this.
 */
#include "commandline.h"

#include <QTest>

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void helpAllListsTheToolkitOptions()
    {
        const tavix::CommandLine commandLine = tavix::readCommandLine({QStringLiteral("tavixobrel"), QStringLiteral("--help-all")});
        QVERIFY(commandLine.exitNow);
        QCOMPARE(commandLine.exitCode, 0);
        QVERIFY(commandLine.output.contains(QStringLiteral("--lang <locale>")));
        QVERIFY2(commandLine.output.contains(QStringLiteral("-platform <value>")), qPrintable(commandLine.output));
    }

    // What reaches the window: the language, or nothing when none is asked for.
    void language_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // Keeps an absent option apart from an empty value: no arguments give false, while
        // "--lang=" gives true with an empty string.
        QTest::addColumn<bool>("given");
        QTest::addColumn<QString>("language");

        QTest::newRow("no arguments") << QStringList{"app"} << false << "";
        QTest::newRow("--lang=") << QStringList{"app", "--lang=en_US"} << true << "en_US";
        QTest::newRow("--lang value") << QStringList{"app", "--lang", "zh_CN"} << true << "zh_CN";
        // The word after --lang is its value whatever it looks like, so the language becomes the
        // literal text "--lang=en_US", not "en_US".
        QTest::newRow("value not read as an option") << QStringList{"app", "--lang", "--lang=en_US"} << true
                                                     << "--lang=en_US";
        QTest::newRow("last wins") << QStringList{"app", "--lang=en_US", "--lang=zh_CN"} << true << "zh_CN";
        QTest::newRow("empty value") << QStringList{"app", "--lang="} << true << "";
        // The first element is the program name, so an option in that place sets no language.
        QTest::newRow("program name not read") << QStringList{"--lang=en_US"} << false << "";
        QTest::newRow("log and console") << QStringList{"app", "--log", "--console", "--lang", "en_US"} << true
                                         << "en_US";
        // Toolkit options come here with a separate value, as a bare flag and with a joined value.
        // The parser has to step over each form without an unknown-option error and still find
        // --lang behind them.
        QTest::newRow("toolkit options") << QStringList{"app", "-platform", "offscreen", "-style", "Fusion",
                                                        "-reverse", "-qmljsdebugger=port:3768", "--lang=zh_CN"}
                                         << true << "zh_CN";
    }

    void language()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, given);
        QFETCH(QString, language);
        const tavix::CommandLine commandLine = tavix::readCommandLine(arguments);
        QVERIFY2(!commandLine.exitNow, qPrintable(commandLine.output));
        QCOMPARE(commandLine.language.has_value(), given);
        // Dereferencing an empty optional is undefined, so the value is compared just for rows
        // that expect one.
        if (given)
            QCOMPARE(*commandLine.language, language);
    }

    // Answered before any window: what is printed and the exit code.
    void answeredAtOnce_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        // Fragments that must all occur in the output; the text around them may change without
        // breaking a row.
        QTest::addColumn<QStringList>("printed");

        const QStringList usage{"Usage: tavixobrel [options]", "TavixObrel - Myrk Robot Image Writer", "--lang <locale>",
                                "--version"};
        // The program is given with its directory here, yet the usage line still has to read
        // "tavixobrel".
        QTest::newRow("--help") << QStringList{"/usr/bin/tavixobrel", "--help"} << 0 << usage;
        QTest::newRow("-h") << QStringList{"tavixobrel", "-h"} << 0 << usage;
        QTest::newRow("--help among others") << QStringList{"tavixobrel", "--lang=en_US", "--help"} << 0 << usage;
        QTest::newRow("--version") << QStringList{"tavixobrel", "--version"} << 0 << QStringList{"Tavix Obrel 1.2.0\n"};
        QTest::newRow("-v") << QStringList{"tavixobrel", "-v"} << 0 << QStringList{"Tavix Obrel 1.2.0\n"};
        // A faulty command line exits with 1, and for this row the output must also mention --help
        // besides the error.
        QTest::newRow("unknown option") << QStringList{"tavixobrel", "--bogus"} << 1
                                        << QStringList{"Unknown option 'bogus'.", "--help"};
        QTest::newRow("case-sensitive") << QStringList{"tavixobrel", "--LANG=en_US"} << 1
                                        << QStringList{"Unknown option 'LANG'."};
        QTest::newRow("--lang without a value") << QStringList{"tavixobrel", "--lang"} << 1
                                                << QStringList{"Missing value after '--lang'."};
        // A flag with a joined value is an error: --log=yes ends the start instead of counting as
        // --log.
        QTest::newRow("value to a flag") << QStringList{"tavixobrel", "--log=yes"} << 1
                                         << QStringList{"Unexpected value after '--log'."};
    }

    void answeredAtOnce()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QStringList, printed);
        const tavix::CommandLine commandLine = tavix::readCommandLine(arguments);
        QVERIFY(commandLine.exitNow);
        QCOMPARE(commandLine.exitCode, exitCode);
        for (const QString &text : printed)
            QVERIFY2(commandLine.output.contains(text), qPrintable(commandLine.output));
        // The toolkit's options are taken by the toolkit: only --help-all lists them.
        QVERIFY(!commandLine.output.contains(QStringLiteral("platform")));
    }
};

QTEST_GUILESS_MAIN(TestCommandLine)
#include "test_commandline.moc"
