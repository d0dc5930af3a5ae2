import QtQuick
import QtQuick.Controls
import TavixObrel
import "KeyActivation.js" as KeyActivation

// The wizard's button: filled with buttonColor, or outlined in it.
Button {
    id: control

    property color buttonColor: Style.primaryColor
    property color textColor: Style.textOnPrimary
    property bool outline: false

    implicitHeight: Style.buttonHeight
    implicitWidth: Math.max(160, label.implicitWidth + 32)

    contentItem: Text {
        id: label
        text: control.text
        font.pixelSize: Style.fontSizeBody
        font.bold: true
        color: control.outline ? control.buttonColor : control.textColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    background: Rectangle {
        radius: Style.buttonRadius
        border.color: control.outline ? control.buttonColor : "transparent"
        border.width: control.outline ? 2 : 0
        color: {
            if (!control.enabled)
                return Style.textDisabled
            if (control.outline)
                return control.hovered ? Qt.rgba(control.buttonColor.r, control.buttonColor.g,
                                                 control.buttonColor.b, 0.1)
                                       : "transparent"
            if (control.hovered)
                return Qt.darker(control.buttonColor, 1.1)
            return control.buttonColor
        }
        Behavior on color {
            ColorAnimation { duration: Style.animDuration }
        }

        FocusFrame {
            objectName: "focusFrame"
            visible: KeyActivation.showsFocus(control)
        }
    }
}
