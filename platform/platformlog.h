#pragma once

#include <QLoggingCategory>

// The platform functions' log: "com.myrkrobot.tavixobrel.platform".
Q_DECLARE_LOGGING_CATEGORY(lcPlatform)
