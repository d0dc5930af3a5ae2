#pragma once

#include "drivelistmodel.h"
#include "platformhelper.h"

#include <QtQml/qqml.h>

// Declarative registrations of C++ classes in the module "TavixObrel" 1.0,
// read by the module's type registrar at build time.

struct DriveListModelQmlRegistration {
    Q_GADGET
    QML_FOREIGN(DriveListModel)
    QML_NAMED_ELEMENT(DriveListModel)
    QML_UNCREATABLE("DriveListModel is created only by the application itself")
};

struct PlatformHelperQmlRegistration {
    Q_GADGET
    QML_FOREIGN(PlatformHelper)
    QML_NAMED_ELEMENT(PlatformHelper)
    QML_SINGLETON
};

namespace tavix {

// Runs the generated registrations of the module; called once before the
// first QML engine loads a file of the module.
void registerDeclaredQmlTypes();

} // namespace tavix
