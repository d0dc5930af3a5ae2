#pragma once

#include <QUrl>

namespace tavix {

inline constexpr auto kAppName = "Tavix Obrel";
inline constexpr auto kAppVersion = TAVIX_APP_VERSION;
inline constexpr auto kOrganizationName = "Myrk Robot";
inline constexpr auto kOrganizationDomain = "myrkrobot.com";

// The whole life of the process: start-up, the event loop and teardown.
// Returns the process exit code (-1 when the main window cannot be created).
int runApplication(int argc, char *argv[], const QUrl &mainWindowUrl = QUrl(QStringLiteral("qrc:/TavixObrel/main.qml")));

} // namespace tavix
