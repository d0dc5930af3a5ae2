#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace tavix {

// What the command line asks of the process.
struct CommandLine {
    // Help, the version or a faulty command line: print `output` (to standard
    // error when `exitCode` is not 0) and end with `exitCode`, before any window.
    bool exitNow = false;
    int exitCode = 0;
    QString output;
    // The last "--lang" value given, empty included.
    std::optional<QString> language;
};

// Reads the arguments (the program name first) with the application's options
// and, so that they are not taken for unknown ones, the toolkit's own, which
// the application object takes itself. Needs no application object and no
// display.
CommandLine readCommandLine(const QStringList &arguments);

} // namespace tavix
