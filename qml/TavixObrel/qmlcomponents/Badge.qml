import QtQuick
import TavixObrel

// A short coloured label beside a name ("Latest", "System", ...): as wide as
// its label plus the padding unless the page gives it a size of its own.
Rectangle {
    id: badge

    property alias text: label.text
    property alias textColor: label.color
    property alias fontSize: label.font.pixelSize
    property alias bold: label.font.bold
    property int horizontalPadding: 12
    property int verticalPadding: 4

    implicitWidth: label.implicitWidth + horizontalPadding
    implicitHeight: label.implicitHeight + verticalPadding
    radius: 4
    color: Style.accentColor

    Text {
        id: label
        anchors.centerIn: parent
        font.pixelSize: 10
        color: Style.badgeTextColor
    }
}
