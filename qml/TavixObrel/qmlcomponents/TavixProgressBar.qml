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
            // No animation: the writer's values come every tenth of a second,
            // and an animated bar lags behind the percentage beside it.
            color: control.barColor
        }
    }
}
