import QtQuick
import QtQuick.Controls
import TavixObrel

// A compact blue switch; its label keeps the style's look.
Switch {
    id: control

    topPadding: 0
    bottomPadding: 0
    implicitHeight: 20

    indicator: Rectangle {
        implicitWidth: 36
        implicitHeight: 20
        x: control.leftPadding
        y: (control.height - height) / 2
        radius: 10
        color: control.checked ? Style.actionColor : Style.switchOffColor
        Behavior on color {
            ColorAnimation { duration: 150 }
        }

        Rectangle {
            objectName: "knob"
            width: 14
            height: 14
            radius: 7
            color: Style.switchKnobColor
            y: 3
            x: control.checked ? parent.width - width - 3 : 3
            Behavior on x {
                NumberAnimation { duration: 150 }
            }
        }

        FocusFrame {
            objectName: "focusFrame"
            visible: control.visualFocus
        }
    }
}
