import QtQuick
import QtQuick.Controls
import TavixObrel

// A card whose whole surface is one click target: the click area lies above
// the items given in contentItem, so they receive no clicks of their own.
Rectangle {
    id: card

    property bool selected: false
    property bool hoverEnabled: true
    property alias contentItem: inner.children
    readonly property alias pressed: clickArea.pressed
    // Draws the focus frame: a list sets it on its current row, a card that
    // takes the focus itself shows it while it has the focus.
    property bool keyboardFocus: activeFocus

    signal clicked()

    width: parent ? parent.width : 200
    height: 80
    radius: Style.cardRadius
    // A MouseArea without hover reports containsMouse while pressed; only a
    // hovering card may take the hover colour.
    color: selected ? Style.cardSelectedColor
                    : (card.hoverEnabled && clickArea.containsMouse ? Style.cardHoverColor : Style.cardColor)
    border.color: selected ? Style.primaryColor : Style.borderColor
    border.width: selected ? 2 : 1

    Behavior on color {
        ColorAnimation { duration: Style.animDuration }
    }
    Behavior on border.color {
        ColorAnimation { duration: Style.animDuration }
    }

    Item {
        id: inner
        anchors.fill: parent
        anchors.margins: 16
    }

    FocusFrame {
        objectName: "focusFrame"
        // Inside the card: a list clips what lies outside its rows.
        inset: -1
        visible: card.keyboardFocus
    }

    MouseArea {
        id: clickArea
        anchors.fill: parent
        hoverEnabled: card.hoverEnabled
        cursorShape: Qt.PointingHandCursor
        onClicked: card.clicked()
    }
}
