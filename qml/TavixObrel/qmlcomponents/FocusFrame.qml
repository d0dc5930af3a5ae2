import QtQuick
import TavixObrel

// The frame that shows which control the keyboard is on, drawn just outside
// the item it is placed in (or inside it, with a negative inset, where a list
// would cut it off).
Rectangle {
    property int inset: 3

    anchors.fill: parent
    anchors.margins: -inset
    radius: (parent && parent.radius !== undefined ? parent.radius : 0) + inset
    color: "transparent"
    border.width: 2
    border.color: Style.focusColor
}
