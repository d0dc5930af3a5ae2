import QtQuick

// A page as the wizard's pages are made: it reaches the container by its id.
Item {
    readonly property string deviceName: wizardContainer.selectedDeviceName

    function choose(name) {
        wizardContainer.selectedDeviceName = name
    }
}
