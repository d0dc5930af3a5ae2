/*
 * Turns the argument list into a CommandLine: either text and an exit code to end with, or the
 * chosen language, if one was given. The toolkit's options are declared to the same parser as the
 * application's, so that they parse without error, but their values are not handed on. A parse
 * error is answered first, then help, then the version, and each of these returns before the
 * language is read.
 */
#include "commandline.h"

#include "application.h"

#include <QCommandLineParser>
#include <QFileInfo>

namespace tavix {
namespace {

// The options QGuiApplication and QApplication take from the command line
// (a single dash, as the toolkit writes them), with or without a value.
const char *const toolkitValueOptions[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "geometry",
    "qwindowtitle", "title", "qwindowicon", "icon", "session", "display", "name", "style",
    "stylesheet", "qmljsdebugger", "qdevicepixelratio",
};
// These take no value: were "reverse" among the options above, `-reverse --lang zh_CN` would
// swallow "--lang" as its value.
const char *const toolkitFlagOptions[] = {"reverse", "widgetcount", "nograb", "dograb", "sync", "testability"};

void addToolkitOptions(QCommandLineParser &parser)
{
    for (const char *name : toolkitValueOptions) {
        // The non-empty value name makes the parser take the next argument, so in `-platform
        // offscreen` the second word belongs to the option.
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char *name : toolkitFlagOptions) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
}

// The parser names the program after the application object, which does not
// exist yet: the usage line names the program of these arguments instead.
QString toolkitOptionsText()
{
    QString text = QStringLiteral("\nToolkit options (taken by Qt itself):\n");
    for (const char *name : toolkitValueOptions)
        text += QStringLiteral("  -%1 <value>\n").arg(QLatin1String(name));
    for (const char *name : toolkitFlagOptions)
        text += QStringLiteral("  -%1\n").arg(QLatin1String(name));
    return text;
}

// Puts the program's file name between "Usage: " and " [options]". If the help text names the
// program X, the prefix ends at 7 and nameEnd is 8, so one character is replaced and /opt/obrel
// gives "Usage: obrel [options]". A text of another shape is returned unchanged.
QString usage(const QCommandLineParser &parser, const QString &program)
{
    QString text = parser.helpText();
    const QString usagePrefix = QStringLiteral("Usage: ");
    const qsizetype nameEnd = text.indexOf(QStringLiteral(" [options]"));
    if (text.startsWith(usagePrefix) && nameEnd > 0)
        text.replace(usagePrefix.size(), nameEnd - usagePrefix.size(), QFileInfo(program).fileName());
    return text;
}

} // namespace

CommandLine readCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    // By default `-platform` would be read as the separate letters p, l, a and so on; in this mode
    // it means the same as `--platform`.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QStringLiteral("TavixObrel - Myrk Robot Image Writer"));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.addOption(QCommandLineOption(QStringList{QStringLiteral("log"), QStringLiteral("console")},
                                        QStringLiteral("Enable console window for debug output (Windows only)")));
    const QCommandLineOption lang(QStringLiteral("lang"),
                                  QStringLiteral("Language of the window, such as en_US or zh_CN (default: the "
                                                 "system's)."),
                                  QStringLiteral("locale"));
    parser.addOption(lang);
    addToolkitOptions(parser);

    CommandLine result;
    const QString program = arguments.isEmpty() ? QString::fromLatin1(kAppName) : arguments.constFirst();
    // parse() only reports an error, whereas process() would print it and end the process itself.
    if (!parser.parse(arguments)) {
        result.exitNow = true;
        result.exitCode = 1;
        result.output = parser.errorText() + QStringLiteral("\nTry '%1 --help' for the options.\n")
                                                 .arg(QFileInfo(program).fileName());
        return result;
    }
    // exitCode keeps its default 0, so help goes to standard output. With --help and --version
    // together, help wins.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        result.exitNow = true;
        result.output = usage(parser, program);
        if (parser.isSet(QStringLiteral("help-all")))
            result.output += toolkitOptionsText();
        return result;
    }
    if (parser.isSet(version)) {
        result.exitNow = true;
        result.output = QStringLiteral("%1 %2\n").arg(QString::fromLatin1(kAppName), QString::fromLatin1(kAppVersion));
        return result;
    }
    // Without --lang the optional stays unset, which the caller can tell apart from an empty
    // value.
    if (parser.isSet(lang))
        result.language = parser.value(lang);
    return result;
}

} // namespace tavix
