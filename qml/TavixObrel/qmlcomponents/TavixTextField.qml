import QtQuick
import QtQuick.Controls
import TavixObrel

TextField {
    id: control

    implicitHeight: 36
    // The style's paddings suit an underlined field; in a box the text needs
    // room at the sides and the full height to stand centred.
    leftPadding: 10
    rightPadding: 10
    topPadding: 0
    bottomPadding: 0
    verticalAlignment: TextInput.AlignVCenter
    font.pixelSize: Style.fontSizeBody
    color: Style.textPrimary
    placeholderTextColor: Style.textSecondary

    background: Rectangle {
        radius: Style.buttonRadius
        color: Style.surfaceColor
        border.color: control.activeFocus ? Style.primaryColor : Style.borderColor
        border.width: control.activeFocus ? 2 : 1
        Behavior on border.color {
            ColorAnimation { duration: Style.animDuration }
        }
    }
}
