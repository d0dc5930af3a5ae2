#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

// The platform functions for QML, as the singleton PlatformHelper of the module
// TavixObrel 1.0.
class PlatformHelper : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(double textScaleFactor READ textScaleFactor CONSTANT)
    Q_PROPERTY(double fontDpiCorrection READ fontDpiCorrection CONSTANT)

public:
    explicit PlatformHelper(QObject *parent = nullptr);

    // The "textScaleFactor" setting when it is a number from 0.5 to 3.0,
    // the platform's own factor otherwise.
    double textScaleFactor() const;
    double fontDpiCorrection() const;

    Q_INVOKABLE bool hasNetworkConnectivity() const;
    Q_INVOKABLE void beep() const;
    Q_INVOKABLE bool isScrollInverted(bool qtInvertedFlag) const;
};
