#include "qmlregistration.h"

#include "qmlcppregistrations.h"

#include <QUrl>
#include <qqml.h>

namespace tavix {

void registerQmlTypes()
{
    const char *uri = "TavixObrel";
    qmlRegisterSingletonType(QUrl(QStringLiteral("qrc:/TavixObrel/Style.qml")), uri, 1, 0, "Style");
    static const struct {
        const char *name;
        const char *url;
    } types[] = {
        {"StepHeader", "qrc:/TavixObrel/qmlcomponents/StepHeader.qml"},
        {"TavixButton", "qrc:/TavixObrel/qmlcomponents/TavixButton.qml"},
        {"TavixCard", "qrc:/TavixObrel/qmlcomponents/TavixCard.qml"},
        {"TavixTextField", "qrc:/TavixObrel/qmlcomponents/TavixTextField.qml"},
        {"TavixSwitch", "qrc:/TavixObrel/qmlcomponents/TavixSwitch.qml"},
        {"TavixProgressBar", "qrc:/TavixObrel/qmlcomponents/TavixProgressBar.qml"},
        {"WizardContainer", "qrc:/TavixObrel/wizard/WizardContainer.qml"},
        {"DeviceSelectionStep", "qrc:/TavixObrel/wizard/DeviceSelectionStep.qml"},
        {"TaskSelectionStep", "qrc:/TavixObrel/wizard/TaskSelectionStep.qml"},
        {"ImageSelectionStep", "qrc:/TavixObrel/wizard/ImageSelectionStep.qml"},
        {"StorageSelectionStep", "qrc:/TavixObrel/wizard/StorageSelectionStep.qml"},
        {"CustomizationStep", "qrc:/TavixObrel/wizard/CustomizationStep.qml"},
        {"WritingStep", "qrc:/TavixObrel/wizard/WritingStep.qml"},
        {"DoneStep", "qrc:/TavixObrel/wizard/DoneStep.qml"},
        {"Esp32FlashStep", "qrc:/TavixObrel/wizard/Esp32FlashStep.qml"},
    };
    for (const auto &type : types)
        qmlRegisterType(QUrl(QString::fromLatin1(type.url)), uri, 1, 0, type.name);

    // The C++ classes that the module declares (DriveListModel, PlatformHelper).
    registerDeclaredQmlTypes();
}

} // namespace tavix
