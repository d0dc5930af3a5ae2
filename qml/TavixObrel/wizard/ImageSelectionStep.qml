// Placeholder page: the wizard pushes this URL; the page itself is built later.
import QtQuick
import TavixObrel

Item {
    Text {
        anchors.centerIn: parent
        text: "ImageSelectionStep"
        font.pixelSize: Style.fontSizeCaption
        color: Style.textDisabled
    }
}
