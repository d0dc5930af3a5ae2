import QtQuick
import QtQuick.Controls
import TavixObrel
import "../qmlcomponents/KeyActivation.js" as KeyActivation

// The frame of the guided flow: the user's choices, the sequence of pages for
// the chosen kind of robot model, and a stack of pages that the pages move
// through by goNext(), goBack() and goToStart(). Pages reach it by its id.
// The page on top takes the keyboard focus, so that Tab starts at its first
// control; Return and Enter press a page's focused control as Space does.
Item {
    id: wizardContainer

    property string selectedTask: ""
    property string selectedDeviceId: ""
    property string selectedDeviceName: ""
    property bool selectedDeviceIsEsp32: false
    property var selectedImage: ({})
    property var selectedFirmware: ({})
    property string selectedDrive: ""
    property string selectedDriveName: ""
    property real selectedDriveSize: 0
    // The drive list's row of the chosen disk (its driveId role), -1 for none:
    // the choice is that row's disk, not whatever comes under its path later.
    property int selectedDriveId: -1
    property var customizationSettings: ({})

    property int currentStep: 0
    property var steps: ["DeviceSelectionStep"]
    readonly property alias stackView: stackView

    readonly property string pageUrlPrefix: "qrc:/TavixObrel/wizard/"

    function pageUrl(name) {
        return pageUrlPrefix + name + ".qml"
    }

    function buildSteps(isEsp32) {
        if (isEsp32) {
            steps = ["DeviceSelectionStep", "Esp32FlashStep", "DoneStep"]
            selectedTask = "flash_esp32"
        } else {
            steps = ["DeviceSelectionStep", "ImageSelectionStep", "StorageSelectionStep",
                     "CustomizationStep", "WritingStep", "DoneStep"]
            selectedTask = "flash_image"
        }
        selectedDeviceIsEsp32 = !!isEsp32
    }

    function focusCurrentPage() {
        if (stackView.currentItem)
            stackView.currentItem.forceActiveFocus()
    }

    function goNext() {
        const next = currentStep + 1
        if (next >= steps.length)
            return
        stackView.push(pageUrl(steps[next]))
        currentStep = next
        focusCurrentPage()
    }

    function goBack() {
        if (stackView.depth <= 1)
            return
        stackView.pop()
        currentStep = Math.max(0, currentStep - 1)
        focusCurrentPage()
    }

    function goToStart() {
        stackView.clear()
        currentStep = 0
        selectedTask = ""
        selectedDeviceId = ""
        selectedDeviceName = ""
        selectedDeviceIsEsp32 = false
        selectedImage = {}
        selectedFirmware = {}
        selectedDrive = ""
        selectedDriveName = ""
        selectedDriveSize = 0
        selectedDriveId = -1
        customizationSettings = {}
        steps = ["DeviceSelectionStep"]
        stackView.push(pageUrl("DeviceSelectionStep"))
        focusCurrentPage()
    }

    Keys.onPressed: (event) => KeyActivation.pressFocused(Window.activeFocusItem, event)

    StackView {
        id: stackView
        anchors.fill: parent
        initialItem: wizardContainer.pageUrl("DeviceSelectionStep")

        pushEnter: Transition {
            NumberAnimation { property: "opacity"; from: 0; to: 1; duration: Style.animDuration; easing.type: Easing.Linear }
            NumberAnimation { property: "x"; from: 50; to: 0; duration: Style.animDuration; easing.type: Easing.Linear }
        }
        pushExit: Transition {
            NumberAnimation { property: "opacity"; from: 1; to: 0; duration: Style.animDuration; easing.type: Easing.Linear }
        }
        popEnter: Transition {
            NumberAnimation { property: "opacity"; from: 0; to: 1; duration: Style.animDuration; easing.type: Easing.Linear }
            NumberAnimation { property: "x"; from: -50; to: 0; duration: Style.animDuration; easing.type: Easing.Linear }
        }
        popExit: Transition {
            NumberAnimation { property: "opacity"; from: 1; to: 0; duration: Style.animDuration; easing.type: Easing.Linear }
        }
    }
}
