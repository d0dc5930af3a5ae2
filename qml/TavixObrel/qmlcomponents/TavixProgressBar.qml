import QtQuick
import QtQuick.Controls
import TavixObrel

ProgressBar {
    id: control

    property color barColor: Style.primaryColor
    property color trackColor: Style.dividerColor

    implicitWidth: 200
    implicitHeight: 8

    background: Rectangle {
        radius: 4
        color: control.trackColor
    }

    contentItem: Item {
        Rectangle {
            objectName: "bar"
            width: control.visualPosition * parent.width
            height: parent.height
            radius: 4
            color: control.barColor
            Behavior on width {
                NumberAnimation { duration: Style.animDuration }
            }
        }
    }
}
