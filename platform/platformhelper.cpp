/*
 * Passes QML's requests on to PlatformQuirks, except that a stored setting can override the text
 * scale.
 */
#include "platformhelper.h"

#include "platformquirks.h"

#include <QSettings>

namespace {

constexpr double kMinimumTextScale = 0.5;
constexpr double kMaximumTextScale = 3.0;

} // namespace

PlatformHelper::PlatformHelper(QObject *parent)
    : QObject(parent)
{
}

// The property is declared CONSTANT, so QML bindings do not follow a later change of the setting.
double PlatformHelper::textScaleFactor() const
{
    const QSettings settings(QStringLiteral("Myrk Robot"), QStringLiteral("Tavix Obrel"));
    const QVariant stored = settings.value(QStringLiteral("textScaleFactor"));
    bool ok = false;
    // A missing setting leaves ok false and falls through to the platform's factor. A number out
    // of range is dropped, not clamped: 3.5 gives the platform's factor, not 3.0.
    const double factor = stored.toDouble(&ok);
    // Written so that "nan" (which converts, and compares false with
    // everything) is refused as well as "inf".
    if (stored.isValid() && ok && factor >= kMinimumTextScale && factor <= kMaximumTextScale)
        return factor;
    return PlatformQuirks::detectTextScaleFactor();
}

double PlatformHelper::fontDpiCorrection() const
{
    return PlatformQuirks::fontDpiCorrection();
}

bool PlatformHelper::hasNetworkConnectivity() const
{
    return PlatformQuirks::hasNetworkConnectivity();
}

void PlatformHelper::beep() const
{
    PlatformQuirks::beep();
}

bool PlatformHelper::isScrollInverted(bool qtInvertedFlag) const
{
    return PlatformQuirks::isScrollInverted(qtInvertedFlag);
}
