#pragma once

#include <QLoggingCategory>

// Diagnostics of the disk enumeration. Warnings and errors show by default;
// the per-scan info and debug lines are enabled with QT_LOGGING_RULES.
Q_DECLARE_LOGGING_CATEGORY(lcDrivelist)
