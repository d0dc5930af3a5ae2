// Placeholder page: the wizard pushes this URL; the page itself is built later.
import QtQuick
import TavixObrel

Item {
    Text {
        anchors.centerIn: parent
        text: "Esp32FlashStep"
        font.pixelSize: Style.fontSizeCaption
        color: Style.textDisabled
    }
}
