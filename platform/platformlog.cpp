/*
 * Defines the logging category that the platform code's messages go through.
 */
#include "platformlog.h"

Q_LOGGING_CATEGORY(lcPlatform, "com.myrkrobot.tavixobrel.platform")
