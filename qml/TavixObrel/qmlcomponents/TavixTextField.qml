import QtQuick
import QtQuick.Controls
import TavixObrel

TextField {
    id: control

    implicitHeight: 36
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
