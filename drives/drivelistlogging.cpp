/*
 * Holds the single definition of the logging category the header declares.
 */
#include "drivelistlogging.h"

Q_LOGGING_CATEGORY(lcDrivelist, "com.myrkrobot.tavixobrel.drivelist", QtWarningMsg)
